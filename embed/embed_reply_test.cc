/*
 * Tests scan_embed_reply and reply_vectors together on vectors of dimension 2: replies whose
 * members are nested, repeated or of the wrong kind; unusual replies that the fast pass hands to
 * the general parser, which must read as their plain forms; and text that is not JSON.
 */
#include "embed/embed_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::embed {
namespace {

// The one-pass reader takes only the reply's own members: the same names deeper in skipped
// values, repeated members and values of the wrong kind each land where a whole parse would.
TEST(EmbedReply, ReadsOnlyTheReplysOwnMembers) {
  struct Case {
    std::string_view name;
    std::string text;
    size_t batch;
    std::string want_error;  // empty: want `want`
    std::vector<Vector> want = {};
  };
  // In the first case only the top-level data item's "embedding":[3,4] counts; [9], [2] and the
  // string sit in members that are not the reply's, and [3,4] scales to [0.6,0.8].
  const Case cases[] = {
      {"names deeper in other members are not the reply's",
       R"({"meta":{"data":[1],"embedding":[2]},"data":[{"x":{"index":0,"embedding":[9]},)"
       R"("embedding":[3,4],"extra":[[1],{"embedding":"no"}]}]})",
       1,
       "",
       {{0.6f, 0.8f}}},
      {"the last data member counts: an array after an object",
       R"({"data":{"a":1},"data":[{"embedding":[0,2]}]})",
       1,
       "",
       {{0, 1}}},
      {"the last data member counts: an object after an array",
       R"({"data":[{"embedding":[0,2]}],"data":{"a":1}})", 1,
       "embeddings response missing \"data\" array"},
      {"the last index counts, even when it is not a number",
       R"({"data":[{"index":2,"embedding":[1,0]},{"index":0,"index":"x","embedding":[0,1]}]})",
       2,
       "",
       {{0, 1}, {1, 0}}},
      {"the largest unsigned index sorts last",
       R"({"data":[{"index":18446744073709551615,"embedding":[1,0]},{"embedding":[0,1]}]})",
       2,
       "",
       {{0, 1}, {1, 0}}},
      {"an embedding replaced by a string is missing",
       R"({"data":[{"embedding":[1,0],"embedding":"x"}]})", 1,
       "embeddings response item missing \"embedding\""},
      {"an item that is not an object has no embedding", R"({"data":[[{"embedding":[1,0]}]]})", 1,
       "embeddings response item missing \"embedding\""},
      {"a nested array is not a number", R"({"data":[{"embedding":[1,[0]]}]})", 1,
       "embedding element is not a number"},
      {"integers, negatives and exponents are numbers",
       R"({"data":[{"embedding":[-3,4e0]}]})",
       1,
       "",
       {{-0.6f, 0.8f}}},
      {"a root that is an array has no data", R"([{"data":[]}])", 0,
       "embeddings response missing \"data\" array"},
      {"the count is checked before the items", R"({"data":[{"embedding":"x"},1]})", 3,
       "embeddings endpoint returned 2 vectors for 3 inputs"},
  };
  // Every text here is JSON, so the scan must succeed; each fault shows up only in reply_vectors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReplyScan> scan = scan_embed_reply(c.text);
    ASSERT_TRUE(scan.ok()) << scan.error().to_string();
    Result<std::vector<Vector>> got = reply_vectors(std::move(*scan), c.batch, 2);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

// Replies the one-pass reader leaves to the general parser (escapes, text beyond ASCII, deep
// nesting, numbers beyond 64 bits) are read the same as their plain forms.
TEST(EmbedReply, UnusualRepliesReadAsTheirPlainForms) {
  // 40 levels exceed FastReply's limit of 32, so this reply takes the general parser.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string_view name;
    size_t batch;
    std::string plain, unusual;
  };
  // In the last case the fast pass fails on the 65-bit index; the general parser passes it as a
  // float, which clears the index, so the item takes position 1 as in the plain form.
  const Case cases[] = {
      {"escaped member names", 2, R"({"data":[{"index":1,"embedding":[1,0]},{"embedding":[0,3]}]})",
       R"({"d\u0061ta":[{"ind\u0065x":1,"embedding":[1,0]},{"\u0065mbedding":[0,3]}]})"},
      {"text beyond ASCII", 1, R"({"model":"e","data":[{"embedding":[3,4]}]})",
       "{\"model\":\"\xc3\xa9\",\"data\":[{\"embedding\":[3,4]}]}"},
      {"deep nesting elsewhere", 1, R"({"data":[{"embedding":[3,4]}]})",
       R"({"x":)" + deep + R"(,"data":[{"embedding":[3,4]}]})"},
      {"an index beyond 64 bits falls back to the position", 2,
       R"({"data":[{"index":5,"embedding":[1,0]},{"embedding":[0,1]}]})",
       R"({"data":[{"index":5,"embedding":[1,0]},{"index":18446744073709551616,"embedding":[0,1]}]})"},
  };
  // Plain and unusual forms must both scan and give equal vectors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReplyScan> plain = scan_embed_reply(c.plain);
    Result<ReplyScan> unusual = scan_embed_reply(c.unusual);
    ASSERT_TRUE(plain.ok() && unusual.ok());
    Result<std::vector<Vector>> a = reply_vectors(std::move(*plain), c.batch, 2);
    Result<std::vector<Vector>> b = reply_vectors(std::move(*unusual), c.batch, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
  // Nesting deeper than any stack would hold is refused, not followed.
  EXPECT_FALSE(scan_embed_reply(std::string(1 << 20, '[')).ok());
}

// Text that is not one JSON value is refused with the parser's message, whatever came first.
TEST(EmbedReply, RefusesTextThatIsNotJson) {
  // The texts fail at different points: empty input, a non-JSON start, text after a complete
  // value, a truncated array, and a byte 0xFF inside a string, which FastReply refuses and the
  // general parser rejects as invalid UTF-8.
  for (std::string_view text : {"", "<html>", R"({"data":[]} x)", R"({"data":[{"embedding":[1,)",
                                "{\"data\":[\"\xff\"]}"}) {
    SCOPED_TRACE(text);
    Result<ReplyScan> scan = scan_embed_reply(text);
    ASSERT_FALSE(scan.ok());
    // The message must come from the parser, not the "invalid JSON" fallback, whichever pass saw
    // the text first.
    EXPECT_NE(scan.error().message().find("parse error"), std::string::npos)
        << scan.error().message();
  }
}

}  // namespace
}  // namespace korvane::embed
