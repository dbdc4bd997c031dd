/*
 * Table-driven tests of embedder and reranker selection. Each case runs through a fake
 * environment, except the last test, which sets and unsets real process variables to show they are
 * read at every call. The embedder cases check `select_embedder` and `selected_model_id` together
 * on the same input, and the fallback test captures standard error to check the exact warnings.
 */
#include "app/embedder_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/log.h"
#include "core/temp_dir.h"
#include "embed/test_env.h"

namespace korvane::app {
namespace {

using embed::fake_env;

TEST(EmbedderSelectionTest, SelectEmbedder) {
  // A case with an empty `want_id` expects an error with `want_error` as its message; `want_dim`
  // is checked only on success.
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::optional<std::string> embedder;
    std::string want_id;  // empty: an error
    std::string want_error = "";
    size_t want_dim = 0;
  };
  // The HTTP cases expect dimension 1024 when KORVANE_EMBED_DIM is absent and 8 when it is "8". A
  // non-UTF-8 base selects HTTP by its presence, but then fails as if it were not set.
  const Case cases[] = {
      {"hash", {}, "hash", "hash-v1", "", 512},
      {"upper case is unknown",
       {},
       "HASH",
       "",
       "unknown --embedder 'HASH' (expected 'hash' or 'rindex')"},
      {"unknown name kept as given",
       {},
       " rindex",
       "",
       "unknown --embedder ' rindex' (expected 'hash' or 'rindex')"},
      {"rindex", {}, "rindex", "rindex-v2", "", 2048},
      {"no name", {}, std::nullopt, "rindex-v2", "", 2048},
      {"empty base still wins over hash",
       {{"KORVANE_EMBED_BASE", ""}, {"KORVANE_EMBED_MODEL", "m"}},
       "hash",
       "http:m",
       "",
       1024},
      {"base wins over an unknown name",
       {{"KORVANE_EMBED_BASE", "http://h"},
        {"KORVANE_EMBED_MODEL", "m"},
        {"KORVANE_EMBED_DIM", "8"}},
       "nonsense",
       "http:m",
       "",
       8},
      {"base without model",
       {{"KORVANE_EMBED_BASE", "http://h"}},
       "hash",
       "",
       "KORVANE_EMBED_MODEL is not set"},
      {"base not UTF-8",
       {{"KORVANE_EMBED_BASE", "\xff"}, {"KORVANE_EMBED_MODEL", "m"}},
       "hash",
       "",
       "KORVANE_EMBED_BASE is not set"},
      {"rerank variables do not matter",
       {{"KORVANE_RERANK_BASE", "http://h"}},
       "hash",
       "hash-v1",
       "",
       512},
  };
  // The rindex cases open this empty folder; the check after the loop shows that selection writes
  // nothing into it.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = fake_env(c.env);
    auto e = select_embedder(c.embedder, dir.path(), env);
    // Computed for every case but checked only on success, where it must equal the opened
    // embedder's id.
    auto id = selected_model_id(c.embedder, env);
    if (c.want_id.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ((*e)->model_id(), c.want_id);
    EXPECT_EQ((*e)->dim(), c.want_dim);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, c.want_id);
  }
  // Nothing is written to the data folder by selection.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EmbedderSelectionTest, SelectedModelIdOpensNothing) {
  // The id of a model that would not open is still known, so that a rebuild can remove it.
  auto id = selected_model_id(std::nullopt, fake_env({}));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "rindex-v2");
  EXPECT_EQ(*selected_model_id("rindex", fake_env({})), "rindex-v2");
  // The base takes priority over the name "hash", and the id is "http:" followed by the model
  // name.
  auto http = selected_model_id(
      "hash", fake_env({{"KORVANE_EMBED_BASE", "x"}, {"KORVANE_EMBED_MODEL", "team/model-v1"}}));
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(*http, "http:team/model-v1");
  auto unknown = selected_model_id("HASH", fake_env({}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown --embedder 'HASH' (expected 'hash' or 'rindex')");
}

TEST(EmbedderSelectionTest, SelectReranker) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string want_id;  // empty: an error
    std::string want_error = "";
  };
  // Unlike the embed base, a blank or non-UTF-8 rerank base counts as unset and gives the no-op
  // reranker without asking for a model.
  const Case cases[] = {
      {"nothing configured", {}, "noop"},
      {"blank base needs no model", {{"KORVANE_RERANK_BASE", "  \t "}}, "noop"},
      {"base not UTF-8", {{"KORVANE_RERANK_BASE", "\xff"}}, "noop"},
      {"configured",
       {{"KORVANE_RERANK_BASE", "http://h"}, {"KORVANE_RERANK_MODEL", "rm"}},
       "http:rm"},
      {"model missing",
       {{"KORVANE_RERANK_BASE", "http://h"}},
       "",
       "KORVANE_RERANK_BASE is set but KORVANE_RERANK_MODEL is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = select_reranker(fake_env(c.env));
    if (c.want_id.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)->model_id(), c.want_id);
  }
}

TEST(EmbedderSelectionTest, FallbacksWarnAndNeverFail) {
  // Lets warnings through the log filter, so they reach the captured standard error.
  log::set_filter("warn");
  TempDir dir;
  testing::internal::CaptureStderr();
  // A base without a model is an HTTP configuration error, so the fallback is the 512-dimension
  // hash embedder.
  auto e = select_embedder_or_fallback(dir.path(), fake_env({{"KORVANE_EMBED_BASE", "http://h"}}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e->model_id(), "hash-v1");
  EXPECT_EQ(e->dim(), 512u);
  EXPECT_NE(err.find("korvane: embedder init failed (KORVANE_EMBED_MODEL is not set); using "
                     "HashEmbedder\n"),
            std::string::npos)
      << err;

  testing::internal::CaptureStderr();
  auto r = select_reranker_or_fallback(fake_env({{"KORVANE_RERANK_BASE", "http://h"}}));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->model_id(), "noop");
  EXPECT_NE(err.find("korvane: KORVANE_RERANK_BASE set but HttpReranker init failed "
                     "(KORVANE_RERANK_BASE is set but KORVANE_RERANK_MODEL is not); rerank is a "
                     "no-op\n"),
            std::string::npos)
      << err;

  // Working configurations pass through without a word.
  testing::internal::CaptureStderr();
  // Both succeed, and the assertion below requires standard error to stay empty while they run.
  auto http = select_embedder_or_fallback(
      dir.path(), fake_env({{"KORVANE_EMBED_BASE", "http://h"}, {"KORVANE_EMBED_MODEL", "m"}}));
  auto noop = select_reranker_or_fallback(fake_env({}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(http->model_id(), "http:m");
  EXPECT_EQ(noop->model_id(), "noop");
}

TEST(EmbedderSelectionTest, ProcessEnvironmentIsReadAtEveryCall) {
  TempDir dir;
  ::setenv("KORVANE_EMBED_BASE", "http://127.0.0.1:1", 1);
  ::setenv("KORVANE_EMBED_MODEL", "first", 1);
  // Relies on the default `process_env` argument; changing the model between calls changes the id,
  // so nothing is cached.
  auto a = select_embedder("hash", dir.path());
  ::setenv("KORVANE_EMBED_MODEL", "second", 1);
  auto b = select_embedder("hash", dir.path());
  ::unsetenv("KORVANE_EMBED_BASE");
  ::unsetenv("KORVANE_EMBED_MODEL");
  // Once both variables are unset, the name "hash" applies again, and later tests do not see the
  // variables.
  auto c = select_embedder("hash", dir.path());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ((*a)->model_id(), "http:first");
  EXPECT_EQ((*b)->model_id(), "http:second");
  EXPECT_EQ((*c)->model_id(), "hash-v1");
}

}  // namespace
}  // namespace korvane::app
