#include "symbols/lang_spec.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <thread>
#include <vector>

namespace korvane::symbols {
namespace {

TEST(LangSpec, EveryLanguageWithAGrammarLoadsAndItsQueriesCompile) {
  for (Lang lang : {Lang::kRust, Lang::kPython, Lang::kGo, Lang::kTsJs, Lang::kJava, Lang::kCpp}) {
    SCOPED_TRACE(lang_name(lang));
    const LangSpec* s = spec(lang);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->defs, nullptr);
    EXPECT_NE(s->calls, nullptr);
    EXPECT_TRUE(s->has_name_capture);
    EXPECT_GE(s->call_capture, 0);
    EXPECT_GE(s->callee_capture, 0);
    EXPECT_FALSE(s->fn_kinds.empty());
    EXPECT_FALSE(s->container_kinds.empty());
    // Every listed kind exists in the grammar, so a typo cannot silently disable a rule.
    for (const std::string& k : s->container_kinds) {
      EXPECT_NE(ts_language_symbol_for_name(s->language, k.data(), uint32_t(k.size()), true), 0)
          << k;
    }
    // The runtime accepts the grammar (ABI 14 and 15 grammars alike).
    TSParser* p = ts_parser_new();
    EXPECT_TRUE(ts_parser_set_language(p, s->language));
    ts_parser_delete(p);
    // Built once: later calls see the same table.
    EXPECT_EQ(spec(lang), s);
  }
}

TEST(LangSpec, LanguagesWithoutAGrammarHaveNoSpec) {
  EXPECT_EQ(spec(Lang::kUnknown), nullptr);
  EXPECT_EQ(spec(Lang::kText), nullptr);
  EXPECT_EQ(spec(static_cast<Lang>(99)), nullptr);
}

TEST(LangSpec, AQueryThatDoesNotCompileGivesNoSpec) {
  const LangSpec* rust = spec(Lang::kRust);
  ASSERT_NE(rust, nullptr);
  EXPECT_FALSE(build_spec(rust->language, "\n(no_such_node) @def.fn\n",
                          "\n(call_expression) @call\n", {}, {}));
  EXPECT_FALSE(build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                          "\n(call_expression unbalanced @call\n", {}, {}));
  std::optional<LangSpec> ok =
      build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                 "\n(call_expression function: (_) @callee) @call\n", {"function_item"}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->def_captures.size(), 2u);
}

TEST(LangSpec, ConcurrentFirstUsersShareOneBuild) {
  std::vector<const LangSpec*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = spec(Lang::kJava); });
  }
  for (std::thread& t : threads) t.join();
  for (const LangSpec* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace korvane::symbols
