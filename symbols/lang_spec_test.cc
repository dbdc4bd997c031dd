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
    EXPECT_NE(s->calls().query, nullptr);
    EXPECT_TRUE(s->has_name_capture);
    EXPECT_GE(s->calls().call_capture, 0);
    EXPECT_GE(s->calls().callee_capture, 0);
    EXPECT_EQ(&s->calls(), &s->calls());  // compiled once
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
  // The calls query compiles on first use: a broken one leaves extraction without calls.
  std::optional<LangSpec> broken =
      build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                 "\n(call_expression unbalanced @call\n", {}, {});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->calls().query, nullptr);
  EXPECT_EQ(broken->calls().call_capture, -1);
  std::optional<LangSpec> ok =
      build_spec(rust->language, "\n(function_item name: (identifier) @name) @def.fn\n",
                 "\n(call_expression function: (_) @callee) @call\n", {"function_item"}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->def_captures.size(), 2u);
  // Moved before and after its first use, a LangSpec keeps its calls query.
  LangSpec moved = std::move(*ok);
  ASSERT_NE(moved.calls().query, nullptr);
  EXPECT_EQ(moved.calls().callee_capture, 0);
  EXPECT_EQ(moved.calls().call_capture, 1);
  LangSpec again = std::move(moved);
  EXPECT_EQ(again.calls().callee_capture, 0);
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
