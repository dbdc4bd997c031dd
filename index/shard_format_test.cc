/*
 * Tests the shard META record and the format helpers by checking each against written-out text or
 * against another reader. meta_to_json and parse_meta must round-trip a ShardMeta.
 * parse_meta_at_open must accept and refuse exactly the texts parse_meta does, with the same error
 * words, though it skips gram_stats and can leave the dictionary as text. The base64 checks tie
 * b64_is_valid and b64_decode together byte by byte, and the last tests pin utc_text output and
 * the TOMBSTONES size rule.
 */
#include "index/shard_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::index {
namespace {

TEST(ShardMeta, CompactJsonInDeclarationOrder) {
  ShardMeta m;
  m.repos = {"r1", "r2"};
  m.doc_count = 3;
  m.total_raw_bytes = 120;
  m.gram_stats = {{"abc", 3}, {"bcd", 1}};
  m.created = "2024-01-02T03:04:05Z";
  // With zstd_dict unset the key is still written as null, while the two unset checksum keys are
  // left out entirely.
  EXPECT_EQ(
      meta_to_json(m),
      R"({"repos":["r1","r2"],"doc_count":3,"total_raw_bytes":120,)"
      R"("gram_stats":[["abc",3],["bcd",1]],"zstd_dict":null,"created":"2024-01-02T03:04:05Z"})");
  m.zstd_dict = std::string("\x00\x01\xfe", 3);
  std::string text = meta_to_json(m);
  // The three bytes 00 01 FE encode to the four characters AAH+, with no padding because three
  // bytes fill one group.
  EXPECT_NE(text.find(R"("zstd_dict":"AAH+")"), std::string::npos);
  auto back = parse_meta(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  // The checksums come last, written only when known; both ends of their range read back.
  m.docs_crc32c = 0;
  m.strings_crc32c = UINT32_MAX;
  text = meta_to_json(m);
  EXPECT_TRUE(text.ends_with(R"("created":"2024-01-02T03:04:05Z","docs_crc32c":0,)"
                             R"("strings_crc32c":4294967295})"))
      << text;
  back = parse_meta(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ShardMeta, ReaderAcceptsVariants) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool dict;
  } cases[] = {
      {"no zstd_dict key",
       R"({"repos":[],"doc_count":0,"total_raw_bytes":0,"gram_stats":[],"created":"x"})", false},
      {"extra key skipped",
       R"({"extra":{"a":[1,2.5,true,null,"s"]},"repos":[],"doc_count":0,"total_raw_bytes":0,"gram_stats":[],"created":"x"})",
       false},
      {"white space around",
       " {\n \"repos\" : [ ] , "
       "\"doc_count\":0,\"total_raw_bytes\":0,\"gram_stats\":[],\"created\":\"x\"}\n ",
       false},
      {"array form", R"([[],0,0,[],"AAH+","x"])", true},
      {"escapes",
       R"({"repos":["a\"b\u00e9\ud83d\ude00"],"doc_count":0,"total_raw_bytes":0,"gram_stats":[],"created":"x"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_meta(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->zstd_dict.has_value(), c.dict);
    EXPECT_EQ(r->created, "x");
  }
  // The JSON escapes come back as UTF-8, and the surrogate pair joins into one four-byte sequence.
  EXPECT_EQ(parse_meta(cases[4].text)->repos[0], "a\"b\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ShardMeta, ReaderErrors) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"missing created", R"({"repos":[],"doc_count":0,"total_raw_bytes":0,"gram_stats":[]})",
       "missing field `created` at line 1 column 62"},
      {"missing repos first", R"({})", "missing field `repos` at line 1 column 2"},
      {"duplicate", R"({"repos":[],"repos":[]})", "duplicate field `repos` at line 1 column 20"},
      {"trailing",
       R"({"repos":[],"doc_count":0,"total_raw_bytes":0,"gram_stats":[],"created":"x"} x)",
       "trailing characters at line 1 column 78"},
      {"short array", R"([[],0])",
       "invalid length 2, expected struct ShardMeta with 6 elements at line 1 column 6"},
      {"number", "5", "invalid type: integer `5`, expected struct ShardMeta at line 1 column 1"},
      {"string count", R"({"doc_count":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 16"},
      {"negative count", R"({"doc_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"bad base64", R"({"zstd_dict":"AAH"})", "Invalid input length. at line 1 column 18"},
      {"non-canonical base64", R"({"zstd_dict":"AAH/AB=="})",
       "Invalid last symbol 66, offset 5. at line 1 column 23"},
      {"dict number", R"({"zstd_dict":1})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"second line", "{\n\"repos\":[],\n}", "trailing comma at line 3 column 1"},
      {"unterminated", R"({"repos":["a)", "EOF while parsing a string at line 1 column 12"},
      {"checksum beyond 32 bits", R"({"strings_crc32c":4294967296})",
       "invalid value: 4294967296, expected a 32-bit checksum at line 1 column 28"},
      {"checksum twice", R"({"docs_crc32c":1,"docs_crc32c":1})",
       "duplicate field `docs_crc32c` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_meta(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // The open-time reader must fail on every one of these with the very same message as
    // parse_meta.
    auto at_open = parse_meta_at_open(c.text);
    ASSERT_FALSE(at_open.ok());
    EXPECT_EQ(at_open.error().message(), c.message);
  }
}

// The open-time reader skims gram_stats and leaves the dictionary as text; whatever it accepts or
// refuses, the whole reader accepts or refuses with the same words.
TEST(ShardMeta, OpenTimeReaderAgreesWithWholeReader) {
  // Only gram_stats varies between texts; head and tail fix the rest, including a dictionary given
  // as plain base64.
  const std::string head = R"({"repos":["r"],"doc_count":2,"total_raw_bytes":9,"gram_stats":)";
  const std::string tail = R"(,"zstd_dict":"AAH+","created":"x"})";
  std::string_view stats[] = {
      R"([])",
      R"([["abc",3],["a\u00e9",0]])",
      "[[\"ab\xc3\xa9\",18446744073709551615]]",
      R"([ ["abc" , 3] ])",
      R"([["ab\"c",3]])",
      R"([["abc",3],])",
      R"([["abc",03]])",
      R"([["abc",3.5]])",
      R"([["abc",-3]])",
      R"([["abc",18446744073709551616]])",
      R"([["abc"]])",
      R"([["abc",3,4]])",
      "[[\"ab\xff\",3]]",
      "[[\"ab\x01\",3]]",
      R"([[3,"abc"]])",
      R"({"abc":3})",
      R"([["abc",3])",
      R"([["abc)",
      // Escapes, as the writer puts them in grams of white space, quotes and backslashes.
      R"([["a\nb",3],["\"\\/",2],["\b\f\r\t",1],["\/",0]])",
      R"([["\u0000\u00e9\uFFFF",3]])",
      R"([["\ud83d\ude00",3]])",
      R"([["\ud800",3]])",
      R"([["\udc00x",3]])",
      R"([["a\x",3]])",
      R"([["a\u12",3]])",
      R"([["a\u12g4",3]])",
      R"([["a\)",
      "[[\"\xc3\\n\xa9\",3]]",
      "[[\"\\u00e9\x80\",3]]",
      "[[\"\xe2\x82\\t\",3]]",
      // Entries of three plain bytes next to ones that are not, and near misses of that shape.
      R"([["abc",3],["abcd",4],["ab",5],["a\tb",6],["xyz",7]])",
      R"([["ab\\",3],["a\"b",3]])",
      "[[\"ab\x7f\",3],[\" ~!\",0]]",
      "[[\"a\x1f" "b\",3]]",
      "[[\"ab\xc3\",3]]",
      R"([["abc",],["abc",1]])",
      R"([["abc",1],["abc"1]])",
      R"([["abc""],1]])",
      R"([["abc",1])",
      R"([["abc",)",
  };
  for (std::string_view st : stats) {
    SCOPED_TRACE(st);
    std::string text = head + std::string(st) + tail;
    auto whole = parse_meta(text);
    auto at_open = parse_meta_at_open(text);
    // Acceptance must agree first; only when both refuse are the messages compared.
    ASSERT_EQ(whole.ok(), at_open.ok());
    if (!whole.ok()) {
      EXPECT_EQ(at_open.error().message(), whole.error().message());
      continue;
    }
    EXPECT_TRUE(at_open->meta.gram_stats.empty());
    EXPECT_FALSE(at_open->meta.zstd_dict);
    ASSERT_TRUE(at_open->dict_text);
    EXPECT_EQ(*at_open->dict_text, "AAH+");
    // Beyond the two skipped fields, the open-time result must equal the full parse field for
    // field.
    ShardMeta expected = *whole;
    expected.gram_stats.clear();
    expected.zstd_dict.reset();
    EXPECT_EQ(at_open->meta, expected);
  }
  // A dictionary written with escapes is decoded at open.
  auto escaped = parse_meta_at_open(head + "[]" + R"(,"zstd_dict":"AAH\u002b","created":"x"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
  EXPECT_FALSE(escaped->dict_text);
  EXPECT_EQ(escaped->meta.zstd_dict, std::string("\x00\x01\xfe", 3));
}

// The open-time reader takes most entries of a long list in word-sized steps; an entry of any
// shape, among many of the usual one (before, between and after them), is accepted or refused
// with the words of the whole reader.
TEST(ShardMeta, OpenTimeReaderAgreesAmongManyEntries) {
  const std::string head = R"({"repos":["r"],"doc_count":2,"total_raw_bytes":9,"gram_stats":)";
  const std::string tail = R"(,"zstd_dict":null,"created":"x"})";
  // Each odd entry probes one way an entry can differ from the usual two-element shape of a
  // three-byte text and a count: leading zeros, counts too long for 64 bits, stray spaces, wrong
  // brackets or quotes, control or non-ASCII bytes, and an embedded NUL.
  const std::vector<std::string> odd = {
      R"(["abc",0])",
      R"(["abc",00])",
      R"(["abc",01])",
      R"(["abc",10])",
      R"(["abc",1234567])",
      R"(["abc",12345678])",
      R"(["abc",123456789])",
      R"(["abc",1234567890123456789])",
      R"(["abc",12345678901234567890])",
      R"(["abc",])",
      R"(["abc",1 ])",
      R"(["abc",1.5])",
      R"(["abc",1e3])",
      R"(["abc",-1])",
      R"(["abc",1,2])",
      R"(["abc"])",
      R"(["ab\"",1])",
      R"(["a\\b",1])",
      R"(["a\nb",1])",
      R"(["ab",1])",
      R"(["abcd",1])",
      R"(["abc":1])",
      R"([ "abc",1])",
      R"(["abc" ,1])",
      R"((("abc",1])",
      R"(["abc',1])",
      R"(["abc",1})",
      R"(["abc",:])",
      R"(["abc",/])",
      "[\"ab\x7f\",1]",
      "[\"ab\x80\",1]",
      "[\"\xc3\xa9z\",1]",
      "[\"a\x1f"
      "b\",1]",
      std::string("[\"abc\",1\0]", 11),
  };
  const std::string usual = R"(["xyz",42])";
  for (const std::string& e : odd) {
    // The list holds 41 entries (k runs 0 to 40), so positions 0, 1, 7 and 40 put the odd entry
    // first, second, in the middle and last.
    for (size_t at : {size_t(0), size_t(1), size_t(7), size_t(40)}) {
      std::string list = "[";
      for (size_t k = 0; k <= 40; ++k) {
        if (k > 0) list += ',';
        list += k == at ? e : usual;
      }
      list += ']';
      // The list's end too, with its closing bracket and what follows it close by.
      for (const std::string& text :
           {head + list + tail, head + list + "}", head + list.substr(0, list.size() - 1)}) {
        SCOPED_TRACE(testing::Message() << e << " at " << at << " of " << text.size());
        auto whole = parse_meta(text);
        auto at_open = parse_meta_at_open(text);
        ASSERT_EQ(whole.ok(), at_open.ok());
        if (!whole.ok()) {
          EXPECT_EQ(at_open.error().message(), whole.error().message());
        }
      }
    }
  }
  // Counts of every length, one after another, are all accepted.
  std::string list = "[";
  std::string count = "1";
  // count starts as 1 and gains one digit per step (11, 112, 1123, ...), so the 19 entries carry
  // counts of 1 to 19 digits, all below 2^64; the texts a0c, a1c, ... stay three bytes long.
  for (int k = 0; k < 19; ++k, count += char('0' + k % 10)) {
    if (k > 0) list += ',';
    list += "[\"a" + std::to_string(k % 10) + "c\"," + count + "]";
  }
  list += "]";
  const std::string text = head + list + tail;
  ASSERT_TRUE(parse_meta(text).ok());
  EXPECT_TRUE(parse_meta_at_open(text).ok());
}

TEST(ShardFormat, Base64) {
  struct Case {
    std::string_view raw, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64_encode(c.raw), c.text);
    auto back = b64_decode(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.raw);
  }
  for (const auto& c : cases) EXPECT_TRUE(b64_is_valid(c.text));
  for (std::string_view bad :
       {"Zg=", "Zh==", "Z===", "Zg==Zg==", "Zm9*", "Zm=v", "Zm9vZ-==", "="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(b64_decode(bad).ok());
    EXPECT_FALSE(b64_is_valid(bad));
  }
  // Every byte value, at every place of a long text (in the blocks checked together and in the
  // tail), is accepted exactly when the decoder accepts it.
  const std::string body = b64_encode(std::string(60, '\x5a'));
  for (int c = 0; c < 256; ++c) {
    // The chosen offsets sit on both sides of each multiple of 16 and reach the last few
    // characters of the text.
    for (size_t at : {size_t(0), size_t(15), size_t(16), size_t(31), size_t(32), size_t(47),
                      size_t(63), size_t(64), size_t(70), size_t(body.size() - 5)}) {
      std::string text = body;
      text[at] = char(c);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      // Whatever byte lands at that place, the validity check and the decoder must agree on the
      // result.
      EXPECT_EQ(b64_is_valid(text), b64_decode(text).ok());
    }
  }
  // The first fault is named, wherever it lies; long text is decoded in a separate pass.
  struct Fault {
    std::string text, message;
  } faults[] = {
      {"Zg=", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Z===", "Invalid padding"},
      {"Zm9*", "Invalid symbol 42, offset 3."},
      {"Zm9vZ-==", "Invalid symbol 45, offset 5."},
      {"Zm*vZm9v", "Invalid symbol 42, offset 2."},
      {"Zg==Zg==", "Invalid padding"},
      {std::string(400, 'A') + "A\xc3" "AA" + std::string(40, 'A') + "*AAA",
       "Invalid symbol 195, offset 401."},
      {std::string(400, 'A') + "AAA\n", "Invalid symbol 10, offset 403."},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.text);
    auto r = b64_decode(f.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), f.message);
  }
  std::string long_raw;
  for (int i = 0; i < 3000; ++i) long_raw.push_back(char(i * 7 + i / 256));
  // Lengths 2998, 2999 and 3000 leave remainders 1, 2 and 0 when divided by 3, so the encodings
  // end with two, one and no padding characters.
  for (size_t cut : {size_t(2998), size_t(2999), size_t(3000)}) {
    auto back = b64_decode(b64_encode(long_raw.substr(0, cut)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, long_raw.substr(0, cut));
  }
}

TEST(ShardFormat, UtcText) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // 951782400 is the leap day of 2000, and 253402300799 is the last second of the year 9999.
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_text(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(utc_text(253402300799), "9999-12-31T23:59:59Z");
}

TEST(ShardFormat, TombstoneSectionGrowsOnlyForHugeShards) {
  EXPECT_EQ(tombstone_section_size(0), 65536u);
  // 458752 is 7 times 65536: seven full bitmap containers need 8 + 56 + 7 * 8192 = 57408 bytes, so
  // the 65536-byte floor still holds.
  EXPECT_EQ(tombstone_section_size(458752), 65536u);
  // 524288 docids fill eight containers, and 8 + 64 + 65536 = 65608 bytes is over the floor, so
  // the section grows to that size.
  EXPECT_EQ(tombstone_section_size(8 * 65536), 8u + 64 + 8 * 8192);
}

}  // namespace
}  // namespace korvane::index
