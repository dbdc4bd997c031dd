/*
 * Table tests of lossy and is_valid over valid, truncated, overlong, surrogate and stray bytes,
 * followed by tests of the log filter's directive parsing and its level-by-target checks.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace korvane {
namespace {

TEST(Utf8Test, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string_view name;
    std::string in, want;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"valid", "h\xC3\xA9", "h\xC3\xA9"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated 3-byte", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"truncated at end", "a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ff", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(utf8::lossy(c.in), c.want);
    // Valid input is exactly the input that lossy leaves unchanged. Overlong C0 AF gives two
    // replacements and ED A0 80 gives three, because each rejected byte there is its own subpart.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.want);
  }
}

TEST(LogTest, Filters) {
  using log::Level;
  struct Case {
    std::string_view directives;
    bool parses;
    Level level;
    std::string_view target;
    bool want;
  } cases[] = {
      {"warn", true, Level::kWarn, "korvane::mcp", true},
      {"warn", true, Level::kInfo, "korvane::mcp", false},
      {"korvane_index=debug", true, Level::kDebug, "korvane_index::shard", true},
      {"korvane_index=debug", true, Level::kError, "korvane::mcp", false},
      {"info,korvane::mcp=off", true, Level::kError, "korvane::mcp", false},
      {"info,korvane::mcp=off", true, Level::kInfo, "korvane_ingest", true},
      {"", true, Level::kError, "korvane", false},
      {"x=loud", false, Level::kWarn, "korvane", true},
      {"x=loud", false, Level::kInfo, "korvane", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives));
    // The x=loud rows show that directives which fail to parse still leave warn enabled and info
    // off.
    EXPECT_EQ(log::set_filter(c.directives), c.parses);
    EXPECT_EQ(log::enabled(c.level, c.target), c.want);
  }
  // Puts the warn filter back so that later tests do not run under the last case's filter.
  log::set_filter("warn");
}

}  // namespace
}  // namespace korvane
