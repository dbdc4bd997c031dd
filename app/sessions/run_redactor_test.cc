#include "app/sessions/run_redactor.h"

#include <gtest/gtest.h>

#include <string>

#include "app/sessions/redact.h"
#include "core/utf8.h"

namespace korvane::runs {
namespace {

// Feeding the output in pieces of any size hands on the same text as redacting it whole, also
// for secrets that run across line breaks and across the pieces.
TEST(StreamRedactor, PiecesRedactAsTheWhole) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + " API_KEY=abcd1234efgh\n";
  const Case cases[] = {
      {"PEM block",
       "build\n-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\ndone\n"},
      {"key and value on two lines", "config\npassword:\n  hunter2hunter2\nnext line\n"},
      {"authorisation scheme ending a line",
       "curl\nAuthorization: Bearer\neyJhbGciOiJIUzI1NiJ9xx\n"},
      {"CRLF lines", "one\r\nDB_PASSWORD=Sup3rS3cretValue99\r\ntwo\r\n"},
      {"no final line feed", "a\nSECRET_TOKEN=abcdefgh12345678"},
      {"invalid UTF-8 and a split character", "caf\xC3\xA9 \xFF ok\n\xE2\x82\xAC\n"},
      {"many lines", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = sessions::redact(utf8::lossy(c.text)).str();
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{64}, c.text.size()}) {
      SCOPED_TRACE(piece);
      std::string got;
      StreamRedactor r([&](std::string_view t) { got.append(t); });
      for (size_t i = 0; i < c.text.size(); i += piece) r.feed(c.text.substr(i, piece));
      r.finish();
      EXPECT_EQ(got, whole);
    }
  }
}

// Output is handed on as it arrives: a line goes as soon as the next one begins, and on a pause
// also the last line, unless a secret could still go on from it.
TEST(StreamRedactor, HandsOnAsTheOutputArrives) {
  struct Case {
    std::string_view name;
    std::string fed;
    std::string after_feed;  // handed on by feed alone
    std::string after_idle;  // handed on once the output pauses
  };
  const Case cases[] = {
      {"a line goes when the next begins", "FAILED test_x\nn", "FAILED test_x\n",
       "FAILED test_x\n"},
      {"a last line goes on a pause", "ok\nFAILED test_x\n", "ok\n", "ok\nFAILED test_x\n"},
      {"a partial line waits", "ok\nFAIL", "ok\n", "ok\n"},
      {"a line that ends in a separator waits", "ok\npassword:\n", "ok\n", "ok\n"},
      {"a line before a value's quote waits", "ok\nkey\n\"v", "ok\n", "ok\n"},
      {"an open PEM block waits", "ok\n-----BEGIN PRIVATE KEY-----\nMIIE\nA\n", "ok\n", "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    StreamRedactor r([&](std::string_view t) { got.append(t); });
    r.feed(c.fed);
    EXPECT_EQ(got, c.after_feed);
    r.flush_idle();
    EXPECT_EQ(got, c.after_idle);
    EXPECT_EQ(r.pending(), c.fed.size() - c.after_idle.size());
  }
}

// Memory stays bounded: output without a safe line break (a huge line, an unclosed PEM block)
// is cut after a few MiB anyway, never inside a character.
TEST(StreamRedactor, ForcedCutsKeepCharactersWhole) {
  std::string got;
  StreamRedactor r([&](std::string_view t) { got.append(t); });
  std::string chunk;
  for (int i = 0; i < 200000; ++i)
    chunk += "\xE2\x82\xAC";  // 600,000 bytes of three-byte characters
  for (int i = 0; i < 12; ++i) {
    r.feed(std::string_view(chunk).substr(0, 299999));
    r.feed(std::string_view(chunk).substr(299999));
  }
  EXPECT_LT(r.pending(), size_t{6} << 20);
  r.finish();
  EXPECT_EQ(got.size(), chunk.size() * 12);
  EXPECT_EQ(got.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD from a split character
}

}  // namespace
}  // namespace korvane::runs
