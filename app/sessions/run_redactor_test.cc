#include "app/sessions/run_redactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/sessions/clause_reader.h"
#include "app/sessions/redact.h"
#include "core/utf8.h"

namespace korvane::runs {
namespace {

// A curl command continued by backslashes over about `bytes` of lines of its options, then `tail`.
std::string continued(size_t bytes, std::string_view tail) {
  std::string out = "+ curl -sS -X POST \\\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "  -H 'X-Id: " + std::to_string(i) + "' -d n" + std::to_string(i) + "=1 \\\n";
  }
  return out.append(tail);
}

// Feeding the output in pieces of any size hands on the same text as redacting it whole, also
// for secrets that run across line breaks and across the pieces.
TEST(StreamRedactor, PiecesRedactAsTheWhole) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + " API_KEY=abcd1234efgh\n";
  // A command's argument quoted over lines (bash -x prints a JSON body so) before its password,
  // and one quote that closes only past the bound of a quoted body, so it opens nothing.
  std::string body, long_body;
  for (int i = 0; i < 100; ++i)
    body += "  \"field" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
  while (long_body.size() < sessions::kQuotedBodyBytes) long_body += "  \"field\": 1,\n";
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
      {"a command's argument quoted over lines",
       "+ true\n+ curl -X POST -d '{\n" + body + "}' -u admin:S3cretPwQ1 https://h/\nok\n"},
      {"a quote that closes past the bound",
       "+ curl -X POST -d '{\n" + long_body + "}' -u admin:S3cretPwQ2 https://h/\nok\n"},
      {"lines continued", "curl -X POST \\\n  -H 'Accept: a;b' \\\n  -u admin:S3cretPwQ3 h\nok\n"},
      {"many lines continued, then the password", continued(4000, "  -u admin:S3cretPwQ5 h\n")},
      {"lines continued past the bound of a clause",
       continued(sessions::kContinuedClauseBytes + 500, "  -u admin:S3cretPwQ6 h\nok\n") +
           "curl -u bob:S3cretPwQ7 h\n"},
      {"continued clauses one after another",
       continued(3000, "  -u a:S3cretPwQ8 h\n") + continued(7000, "  -u b:S3cretPwQ9 h\n") +
           continued(20000, "  --password 'It'\"'\"'sQ10' h\n")},
      {"a quoted body in a continued clause",
       continued(2000, "  -d '{\n" + body + "}' \\\n  -u admin:S3cretPwQ11 h\nok\n")},
      {"login after global options on continued lines",
       "+ docker --context prod \\\n  -H tcp://10.0.0.5:2375 \\\n  login -u ci \\\n"
       "  -p 'a'\"'\"'bS3cretQ12' reg.io\nok\n"},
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
      {"a line inside a command's quoted argument waits", "ok\n+ curl -d '{\n  \"a\": 1\n", "ok\n",
       "ok\n"},
      {"a continued command line waits", "ok\ncurl -X POST \\\n", "ok\n", "ok\n"},
      {"a quote inside a word holds nothing back", "ok\ncurl it's\n", "ok\n", "ok\ncurl it's\n"},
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

// A command's clause continued by backslashes is held back only while it may still go on: no
// further than a quoted body would be, however long it runs on; what comes after it is handed on
// as before, redacted as the whole text is.
TEST(StreamRedactor, ContinuedClauseHoldsBackLittle) {
  const std::string text = continued(size_t{400} << 10, "  -u admin:S3cretPwQ1 h\nok\n");
  for (size_t piece : {size_t{100}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    std::string got;
    StreamRedactor r([&](std::string_view t) { got.append(t); });
    for (size_t i = 0; i < text.size(); i += piece) {
      r.feed(text.substr(i, piece));
      ASSERT_LE(r.pending(), sessions::kContinuedClauseBytes + sessions::kQuotedBodyBytes + piece);
    }
    r.finish();
    EXPECT_EQ(got, sessions::redact(text).view());
  }
}

// Memory stays bounded: output without a safe line break (a huge line, an unclosed PEM block)
// is cut after a few MiB anyway, never inside a character and never inside a secret, whether
// the output arrives in pipe-sized reads or pauses in the middle of a secret.
TEST(StreamRedactor, ForcedCutsKeepCharactersAndSecretsWhole) {
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;  // fed in turn, the output pausing after each
  };
  std::string euros;
  for (int i = 0; i < 200000; ++i) euros += "\xE2\x82\xAC";  // 600,000 bytes
  std::vector<std::string> characters;
  for (int i = 0; i < 12; ++i) {
    characters.push_back(euros.substr(0, 299999));
    characters.push_back(euros.substr(299999));
  }
  // A one-line JSON document of 5.3 MB read 64 KiB at a time, its members holding keys from just
  // before the read that passes 5 MiB: a key's value lies across that read's end.
  std::string members = "[";
  while (members.size() < 81 * 65536 - 40000) members += R"({"n":1},)";
  members.append(81 * 65536 - 18 - members.size(), ' ');
  for (int i = 0; members.size() < 5350000; ++i) {
    members += R"({"api_key":"Kv9)" + std::to_string(100000 + i) + R"(abcdefghijklmnopq"},)";
  }
  members += "{}]\n";
  std::vector<std::string> reads;
  for (size_t i = 0; i < members.size(); i += 65536) reads.push_back(members.substr(i, 65536));
  // 5 MiB of JSON, then a password whose second half comes after a pause.
  std::string filler = "[";
  while (filler.size() < (size_t{5} << 20) - 10) filler += R"({"n":1},)";
  // One 5.9 MB line of &k=v pairs without a blank: a JSON Web Token of 400 characters in a
  // "&jwt=" member begins 200 bytes before each place a cut is forced (read 64 KiB at a time, or
  // all at once), and more such members stand around them.
  std::string pairs;
  const size_t cut_read = 81 * 65536 - (16 << 10);  // 64 KiB reads: the cut comes after 81
  const size_t cut_whole = 5900000 - (16 << 10);
  int jwts = 0;
  auto jwt_at = [&](size_t at) {
    while (pairs.size() + 5 + 200 + 16 < at)
      pairs += "&k" + std::to_string(pairs.size() % 97) + "=v";
    pairs.append(at - 200 - 5 - pairs.size(), 'x');
    pairs += "&jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzdHJhZGRsZSJ9." + std::string(300, 'S') + "Sig" +
             std::to_string(1000 + jwts++) + std::string(100 - 50 + 3, 'g');
    for (int i = 0; i < 20; ++i) {
      pairs += "&jwt=eyJhbGciOiJIUzI1NiJ9.eyJuIjo" + std::to_string(i) + "fQ." +
               std::string(40 + i * 13, 'T');
    }
  };
  jwt_at(cut_read);
  jwt_at(cut_whole);
  while (pairs.size() < 5900000) pairs += "&k=v";
  pairs.resize(5900000);
  std::vector<std::string> pair_reads;
  for (size_t i = 0; i < pairs.size(); i += 65536) pair_reads.push_back(pairs.substr(i, 65536));
  const Case cases[] = {
      {"three-byte characters", characters},
      {"members read in 64 KiB pieces", reads},
      {"a pause inside a value", {filler + R"({"password":"Zq81Lm)", R"(T0pXc55aaQQ"}]
)"}},
      {"tokens across the cut of a line without blanks, read in 64 KiB pieces", pair_reads},
      {"tokens across the cut of a line without blanks, all at once", {pairs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got, whole;
    StreamRedactor r([&](std::string_view t) { got.append(t); });
    size_t held = 0;
    for (const std::string& piece : c.pieces) {
      whole += piece;
      r.feed(piece);
      r.flush_idle();
      held = std::max(held, r.pending());
    }
    r.finish();
    EXPECT_LT(held, size_t{6} << 20);
    whole = sessions::redact(utf8::lossy(whole)).str();
    EXPECT_EQ(got.size(), whole.size());
    const size_t n = std::min(got.size(), whole.size());
    const size_t diff = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + n, whole.begin()).first - got.begin());
    EXPECT_EQ(diff, n) << got.substr(diff > 40 ? diff - 40 : 0, 80);
    EXPECT_EQ(got.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD from a split character
    EXPECT_EQ(got.find("SSSSSSSSSS"), std::string::npos);    // no part of a token's signature
  }
}

}  // namespace
}  // namespace korvane::runs
