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
    EXPECT_NE(s->query, nullptr);
    // The calls patterns live in the language's one query.
    EXPECT_EQ(s->calls().query, s->query);
    EXPECT_TRUE(s->has_name_capture);
    EXPECT_GE(s->calls().call_capture, 0);
    EXPECT_GE(s->calls().callee_capture, 0);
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

TEST(LangSpec, AQueryThatDoesNotCompileGivesNoSpecOrNoCalls) {
  const LangSpec* rust = spec(Lang::kRust);
  ASSERT_NE(rust, nullptr);
  EXPECT_FALSE(build_spec(rust->language, "\n(no_such_node) @def.fn\n",
                          "\n(call_expression) @call\n", {}, {}));
  // Broken calls patterns leave the definitions, and extraction without calls.
  std::optional<LangSpec> broken =
      build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                 "\n(call_expression unbalanced @call\n", {}, {});
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->query, nullptr);
  EXPECT_TRUE(broken->has_name_capture);
  EXPECT_EQ(broken->calls().query, nullptr);
  EXPECT_EQ(broken->calls().call_capture, -1);
  std::optional<LangSpec> ok =
      build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                 "\n(call_expression function: (_) @callee) @call\n", {"function_item"}, {});
  ASSERT_TRUE(ok);
  // The definitions' captures come first, with the ids they have on their own.
  ASSERT_EQ(ok->def_captures.size(), 4u);
  EXPECT_TRUE(ok->def_captures[0].is_name);
  EXPECT_TRUE(ok->def_captures[1].is_def);
  EXPECT_FALSE(ok->def_captures[2].is_name || ok->def_captures[2].is_def);
  // Moved twice, a LangSpec keeps its query and the calls' captures in it.
  LangSpec moved = std::move(*ok);
  LangSpec again = std::move(moved);
  ASSERT_NE(again.query, nullptr);
  EXPECT_EQ(again.calls().query, again.query);
  EXPECT_EQ(again.calls().callee_capture, 2);
  EXPECT_EQ(again.calls().call_capture, 3);
}

TEST(LangSpec, ConcurrentFirstUsersShareOneBuild) {
  std::vector<const LangSpec*> seen(8);
  std::vector<const TSQuery*> calls(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, &calls, i] {
      seen[i] = spec(Lang::kJava);
      calls[i] = seen[i] ? seen[i]->calls().query : nullptr;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const LangSpec* s : seen) EXPECT_EQ(s, seen[0]);
  for (const TSQuery* q : calls) EXPECT_EQ(q, calls[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_NE(calls[0], nullptr);
}

}  // namespace
}  // namespace korvane::symbols
