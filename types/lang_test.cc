#include "types/lang.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(LangTest, FromPath) {
  struct Case {
    std::string_view path;
    Lang want;
  } cases[] = {
      {"src/Main.RS", Lang::kRust},      {"lib\\util.Py", Lang::kPython},
      {"a/b.pyi", Lang::kPython},        {"x.go", Lang::kGo},
      {"x.mts", Lang::kTsJs},            {"x.c++", Lang::kCpp},
      {"x.H", Lang::kCpp},               {"Dockerfile", Lang::kText},
      {"app.dockerfile", Lang::kText},   {"Dockerfile.dev", Lang::kUnknown},
      {"Makefile", Lang::kText},         {"README", Lang::kText},
      {"LICENSE", Lang::kText},          {"CHANGELOG", Lang::kText},
      {"GNUmakefile", Lang::kUnknown},   {"README-old", Lang::kUnknown},
      {"bundle.min.js", Lang::kUnknown}, {"style.min.css", Lang::kUnknown},
      {"app.js.map", Lang::kUnknown},    {"Cargo.lock", Lang::kUnknown},
      {"package-lock.json", Lang::kUnknown}, {"pnpm-lock.yaml", Lang::kUnknown},
      {"x-lock.json", Lang::kUnknown},   {".gitignore", Lang::kUnknown},
      {".bashrc", Lang::kUnknown},       {"dir/", Lang::kUnknown},
      {"x.abcdefghi", Lang::kUnknown},   {"x.properties", Lang::kText},
      {"x.dockerfile", Lang::kText},     {"x.", Lang::kUnknown},
      {".env", Lang::kUnknown},          {"server.pem", Lang::kUnknown},
      {"notes.md", Lang::kText},         {"a.J2", Lang::kText},
      {"", Lang::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(lang_from_path(c.path), c.want);
  }
}

TEST(LangTest, SecretsAndNameOnly) {
  struct Case {
    std::string_view path;
    bool secret;
    bool name_only;
  } cases[] = {
      {".env", true, false},
      {".env.local", true, false},
      {"prod.env", true, false},
      {"config/.ENV", true, false},
      {".env.example", false, false},
      {".env.sample", false, false},
      {"prod.env.template", false, false},
      {".envrc", false, false},
      {"id_ed25519", true, false},
      {"id_rsa_backup", true, false},
      {"id_ed25519.pub", false, false},
      {"terraform.tfstate", true, false},
      {"server.PEM", true, false},
      {"terraform.tfstate.backup", false, false},
      {".pem", false, false},
      {"deck.key", true, false},
      {"report.PDF", false, true},
      {"notes.pages", false, true},
      {"sheet.numbers", false, true},
      {".pdf", false, false},
      {"a/.netrc", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(is_secret_path(c.path), c.secret);
    EXPECT_EQ(is_name_only(c.path), c.name_only);
  }
}

TEST(LangTest, FromName) {
  struct Case {
    std::string_view name;
    Lang want;
  } cases[] = {
      {"", Lang::kUnknown},      {"TypeScript", Lang::kTsJs}, {"golang", Lang::kGo},
      {"C++", Lang::kCpp},       {"CPP", Lang::kCpp},         {"c", Lang::kCpp},
      {"h", Lang::kUnknown},     {"yml", Lang::kUnknown},     {"kotlin", Lang::kUnknown},
      {"markdown", Lang::kText}, {"shell", Lang::kText},      {"Rust", Lang::kRust},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(lang_from_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace korvane
