#include "index/fst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "index/crc32c.h"

namespace korvane::index {
namespace {

using Entries = std::vector<std::pair<std::string, uint64_t>>;

std::string read_testdata(const std::string& name) {
  std::ifstream in("testdata/fst/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing testdata/fst/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A .keys file: one entry per line, the key in lowercase hex ("-" for the empty key), a blank,
// the value in decimal.
Entries read_keys(const std::string& name) {
  Entries out;
  std::istringstream in(read_testdata(name));
  std::string hex;
  uint64_t value;
  while (in >> hex >> value) {
    std::string key;
    if (hex != "-") {
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        key.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    }
    out.emplace_back(std::move(key), value);
  }
  return out;
}

std::string build(const Entries& entries) {
  FstBuilder b;
  for (const auto& [k, v] : entries) EXPECT_TRUE(b.insert(k, v).ok()) << k;
  EXPECT_EQ(b.len(), entries.size());
  return std::move(b).finish();
}

// The map's bytes in a heap block of exactly their size, so that the sanitizer catches any read
// past either end.
struct ExactBytes {
  explicit ExactBytes(std::string_view s) : size(s.size()), data(new uint8_t[s.size()]) {
    if (size) std::memcpy(data.get(), s.data(), size);
  }
  ByteView view() const { return {data.get(), size}; }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

size_t first_difference(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Reads the whole map both ways and checks it against the expected entries.
void expect_map_holds(ByteView bytes, const Entries& want) {
  auto map = FstMap::open(bytes);
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(map->len(), want.size());
  auto got = map->entries();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, want);
  for (const auto& [k, v] : want) {
    auto value = map->get(k);
    ASSERT_TRUE(value.has_value()) << k;
    EXPECT_EQ(*value, v) << k;
  }
}

const char* const kVectors[] = {
    "empty",           "empty-key",     "prefix-pair",      "common-inputs", "fanout-32",
    "fanout-33",       "fanout-63",     "fanout-64",        "fanout-256",    "large-values",
    "shared-suffixes", "random-binary", "identifiers-real", "trigrams-real",
};

TEST(FstGolden, BuilderReproducesEveryVectorAndReaderListsIt) {
  for (const char* name : kVectors) {
    SCOPED_TRACE(name);
    const Entries entries = read_keys(std::string(name) + ".keys");
    const std::string want = read_testdata(std::string(name) + ".fst");
    const std::string got = build(entries);
    ASSERT_EQ(got.size(), want.size()) << "first difference at " << first_difference(got, want);
    ASSERT_TRUE(got == want) << "first difference at " << first_difference(got, want);
    expect_map_holds(ExactBytes(want).view(), entries);

    // The footer's checksum covers every byte before it.
    const ByteView b = as_bytes(want);
    EXPECT_EQ(load_u32_le(b.data() + b.size() - 4), crc32c_mask(crc32c(b.first(b.size() - 4))));
  }
}

TEST(FstGolden, SmallestMaps) {
  // No keys: header, a non-final node without transitions at 16..18, footer.
  std::string empty = std::move(FstBuilder()).finish();
  ASSERT_EQ(empty.size(), 39u);
  EXPECT_EQ(empty.substr(16, 3), std::string(3, '\0'));
  auto map = FstMap::open(as_bytes(empty));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->root_address(), 18u);
  EXPECT_EQ(map->version(), 3u);
  EXPECT_EQ(map->len(), 0u);
  EXPECT_FALSE(map->get("").has_value());
  EXPECT_FALSE(map->get("a").has_value());
  auto s = map->stream();
  EXPECT_FALSE(s.next());
  EXPECT_FALSE(s.failed());
  FstMap::Stream unbound;  // not made by a map: lists nothing
  EXPECT_FALSE(unbound.next());
  EXPECT_FALSE(unbound.failed());

  // Only the empty key with value 0: the root is the empty final node and has no bytes.
  FstBuilder b;
  ASSERT_TRUE(b.insert("", 0).ok());
  std::string only_empty = std::move(b).finish();
  ASSERT_EQ(only_empty.size(), 36u);
  map = FstMap::open(as_bytes(only_empty));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->root_address(), 0u);
  EXPECT_EQ(map->get(""), std::optional<uint64_t>(0));
  EXPECT_FALSE(map->get("x").has_value());
  auto all = map->entries();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (Entries{{"", 0}}));
}

TEST(FstGolden, OutputsArePushedTowardsTheRoot) {
  // "a" -> 7, "ab" -> 3: the transition on 'a' carries 3, the node after it is final with 4.
  const std::string bytes = build({{"a", 7}, {"ab", 3}});
  // Node for "a": [final 4][output 0][delta 0][input 'b'][sizes T1 O1][final, one transition]
  // then the root: [output 3][delta 1][sizes T1 O1][state: one-transition, common input 'a'].
  const std::string nodes("\x04\x00\x00\x62\x11\x41\x03\x01\x11\x85", 10);
  EXPECT_EQ(bytes.substr(16, 10), nodes);
  auto map = FstMap::open(as_bytes(bytes));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->root_address(), 25u);
  EXPECT_EQ(map->get("a"), std::optional<uint64_t>(7));
  EXPECT_EQ(map->get("ab"), std::optional<uint64_t>(3));
  EXPECT_FALSE(map->get("b").has_value());
  EXPECT_FALSE(map->get("abc").has_value());
}

TEST(FstGolden, FanOutNodesCountAndIndex) {
  // Each vector's keys are single bytes, so the root is its only node and sits just before the
  // footer. Its state byte holds counts 1..63; others go to a count byte (256 as 1). Above 32
  // transitions a 256-byte index maps each input to its transition number.
  struct Case {
    const char* name;
    uint8_t state_count;
    int count_byte;  // -1: none
    bool index;
  };
  const Case cases[] = {
      {"fanout-32", 32, -1, false}, {"fanout-33", 33, -1, true}, {"fanout-63", 63, -1, true},
      {"fanout-64", 0, 64, true},   {"fanout-256", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = read_testdata(std::string(c.name) + ".fst");
    const Entries entries = read_keys(std::string(c.name) + ".keys");
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t root = bytes.size() - 21;
    ASSERT_EQ(load_u64_le(b + bytes.size() - 12), root);
    EXPECT_EQ(b[root] & 0x3f, c.state_count);
    size_t sizes_at = root - 1;
    if (c.count_byte >= 0) {
      EXPECT_EQ(b[root - 1], c.count_byte);
      --sizes_at;
    }
    const uint8_t* below = b + sizes_at;
    if (c.index) {
      const uint8_t* index = below - 256;
      std::vector<uint8_t> want(256, 255);
      for (size_t i = 0; i < entries.size(); ++i) want[uint8_t(entries[i].first[0])] = i;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), index));
      below = index;
    }
    // The input bytes come last transition first.
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(below[-1 - int(i)], uint8_t(entries[i].first[0]));
    }
  }
}

TEST(FstGolden, CommonInputsAreNotStoredExplicitly) {
  // "t" is common input 1: a one-transition root is [sizes][state 10 000001].
  // "\x01" has no index: the input byte stands before the state byte 10 000000.
  const std::string common = build({{"t", 5}});
  const std::string other = build({{"\x01", 5}});
  auto state = [](const std::string& m) { return uint8_t(m[m.size() - 21]); };
  EXPECT_EQ(state(common), 0x81);
  EXPECT_EQ(state(other), 0x80);
  EXPECT_EQ(uint8_t(other[other.size() - 22]), 0x01);
  EXPECT_EQ(other.size(), common.size() + 1);
  // A single transition with output 0 to the node written just before becomes a one-next
  // node (11xxxxxx): one byte with a common input, two with an explicit one.
  const std::string next_common = build({{"ty", 0}});
  const std::string next_other = build({{"\x02\x01", 0}});
  EXPECT_EQ(uint8_t(next_common[next_common.size() - 21]), 0xc1);
  EXPECT_EQ(next_other.substr(next_other.size() - 22, 2), "\x02\xc0");
  for (const auto& [bytes, key] :
       {std::pair{next_common, "ty"}, std::pair{next_other, "\x02\x01"}}) {
    auto map = FstMap::open(as_bytes(bytes));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->get(key), std::optional<uint64_t>(0));
    EXPECT_FALSE(map->get(std::string_view(key, 1)).has_value());
  }
}

TEST(FstBuilder, RejectsKeysOutOfOrderAndLeavesTheMapUnchanged) {
  struct Case {
    const char* name;
    std::string bad;
    const char* message_part;
  };
  const Case cases[] = {
      {"duplicate", "abc", "duplicate key \"abc\""},
      {"smaller", "abb", "out of order"},
      {"prefix of previous", "ab", "out of order"},
      {"empty after keys", "", "out of order"},
  };
  const std::string clean = build({{"abc", 1}, {"abd", 2}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstBuilder b;
    ASSERT_TRUE(b.insert("abc", 1).ok());
    Status s = b.insert(c.bad, 99);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.message_part), std::string::npos) << s.error().message();
    EXPECT_EQ(b.len(), 1u);
    ASSERT_TRUE(b.insert("abd", 2).ok());
    EXPECT_EQ(std::move(b).finish(), clean);
  }
  FstBuilder b;
  ASSERT_TRUE(b.insert("", 4).ok());
  EXPECT_FALSE(b.insert("", 4).ok());

  // A finished builder refuses further keys instead of touching freed state.
  FstBuilder spent;
  ASSERT_TRUE(spent.insert("a", 1).ok());
  EXPECT_EQ(std::move(spent).finish().size(), 40u);
  EXPECT_FALSE(spent.insert("b", 2).ok());  // NOLINT(bugprone-use-after-move)
}

TEST(FstMap, RangesThatAreNotMaps) {
  const std::string good = read_testdata("prefix-pair.fst");
  auto with_version = [&](uint64_t v) {
    std::string s = good;
    store_u64_le(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  };
  std::string root0(40, '\0');
  store_u64_le(reinterpret_cast<uint8_t*>(root0.data()), 3);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"35 bytes", good.substr(0, 35)}, {"nothing", ""},
      {"version 0", with_version(0)},   {"version 4", with_version(4)},
      {"root 0 in 40 bytes", root0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.bytes);
    auto map = FstMap::open(bytes.view());
    EXPECT_FALSE(map.ok());
    if (!map.ok()) {
      EXPECT_EQ(map.error().kind(), ErrorKind::kInvalidData);
    }
  }
}

// A version 2 map is a version 3 map without the checksum.
std::string as_version_2(std::string v3) {
  v3.resize(v3.size() - 4);
  store_u64_le(reinterpret_cast<uint8_t*>(v3.data()), 2);
  return v3;
}

TEST(FstMap, ReadsOlderVersions) {
  for (const char* name : kVectors) {
    SCOPED_TRACE(name);
    const std::string v2 = as_version_2(read_testdata(std::string(name) + ".fst"));
    if (v2.size() < 36) continue;  // too small to be a map without the checksum
    expect_map_holds(ExactBytes(v2).view(), read_keys(std::string(name) + ".keys"));
  }

  // Version 1 has no transition index: a root with 40 transitions to the empty final node,
  // outputs 1000 + i, written by hand.
  const int n = 40;
  std::string v1;
  put_u64_le(v1, 1);
  put_u64_le(v1, 0);
  for (int i = n - 1; i >= 0; --i) put_u16_le(v1, uint16_t(1000 + i));  // outputs, O = 2
  for (int i = n - 1; i >= 0; --i) put_u8(v1, 0);                       // deltas, T = 1
  for (int i = n - 1; i >= 0; --i) put_u8(v1, uint8_t('0' + i));        // inputs
  put_u8(v1, 0x12);                                                     // pack sizes
  put_u8(v1, uint8_t(n));  // state: not final, 40 transitions
  const uint64_t root = v1.size() - 1;
  put_u64_le(v1, n);
  put_u64_le(v1, root);
  Entries want;
  for (int i = 0; i < n; ++i) want.emplace_back(std::string(1, char('0' + i)), 1000 + i);
  ExactBytes v1_bytes(v1);
  expect_map_holds(v1_bytes.view(), want);
  auto map = FstMap::open(v1_bytes.view());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->version(), 1u);
  EXPECT_FALSE(map->get("z").has_value());
}

// Every spelling of `key` in ASCII case, each once.
std::vector<std::string> case_spellings(std::string_view key) {
  std::vector<std::string> out{std::string(key)};
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) continue;
    const size_t n = out.size();
    for (size_t k = 0; k < n; ++k) {
      std::string v = out[k];
      v[i] = char(c ^ 0x20);
      out.push_back(std::move(v));
    }
  }
  return out;
}

// find() of every spelling: the values found (sorted) and whether some lookup met damage.
std::pair<std::vector<uint64_t>, bool> naive_case_variants(const FstMap& map,
                                                           std::string_view key) {
  std::vector<uint64_t> values;
  bool damaged = false;
  for (const std::string& v : case_spellings(key)) {
    auto found = map.find(v);
    if (!found.ok()) {
      damaged = true;
    } else if (found->has_value()) {
      values.push_back(**found);
    }
  }
  std::sort(values.begin(), values.end());
  return {values, damaged};
}

std::pair<std::vector<uint64_t>, bool> walked_case_variants(const FstMap& map,
                                                            std::string_view key) {
  std::vector<uint64_t> values;
  Status st = map.find_ascii_case_variants(key, values);
  std::sort(values.begin(), values.end());
  return {values, !st.ok()};
}

TEST(FstMap, CaseVariantsOfAKeyInOneWalk) {
  const std::map<std::string, uint64_t> keys = {
      {"", 1},   {"A_C", 2}, {"ABC", 3},   {"AbC", 4},  {"Abd", 5},  {"a_c", 6}, {"aBc", 7},
      {"ab", 8}, {"abc", 9}, {"abcd", 10}, {"x1Y", 11}, {"x1y", 12}, {"zzz", 13}};
  const Entries entries(keys.begin(), keys.end());  // in byte order, as the builder wants
  const std::string bytes = build(entries);
  auto map = FstMap::open(as_bytes(bytes));
  ASSERT_TRUE(map.ok());
  struct Case {
    std::string_view key;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"abc", {3, 4, 7, 9}},
      {"ABC", {3, 4, 7, 9}},
      {"a_c", {2, 6}},
      {"X1y", {11, 12}},
      {"abd", {5}},
      {"ab", {8}},
      {"", {1}},
      {"abx", {}},
      {"a", {}},
      {"abcde", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto [values, damaged] = walked_case_variants(*map, c.key);
    EXPECT_FALSE(damaged);
    EXPECT_EQ(values, c.want);
  }
  // Every trigram of a real map, against a lookup of each spelling.
  const std::string real = read_testdata("trigrams-real.fst");
  auto real_map = FstMap::open(as_bytes(real));
  ASSERT_TRUE(real_map.ok());
  for (const auto& [key, value] : read_keys("trigrams-real.keys")) {
    auto got = walked_case_variants(*real_map, key);
    ASSERT_EQ(got, naive_case_variants(*real_map, key)) << key;
    ASSERT_TRUE(std::binary_search(got.first.begin(), got.first.end(), value)) << key;
  }
}

TEST(FstMap, DamagedNodesGiveAbsentKeysAndAFailedListing) {
  const std::string good = build({{"a", 7}, {"ab", 3}});  // nodes at 16..25, root 25
  auto with = [&](size_t at, uint8_t byte) {
    std::string s = good;
    s[at] = char(byte);
    return s;
  };
  auto with_root = [&](uint64_t root) {
    std::string s = good;
    store_u64_le(reinterpret_cast<uint8_t*>(s.data()) + s.size() - 12, root);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"root in the footer", with_root(good.size() - 1)},
      {"root past the end", with_root(~uint64_t(0))},
      {"root in the header", with_root(5)},
      {"root delta below the node area", with(23, 0x30)},
      {"output width 9", with(24, 0x19)},
      {"delta width 15", with(24, 0xf1)},
      {"count byte reaching into the header", with(21, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.bytes);
    auto map = FstMap::open(bytes.view());
    ASSERT_TRUE(map.ok());
    EXPECT_FALSE(map->get("a").has_value());
    EXPECT_FALSE(map->get("ab").has_value());
    auto s = map->stream();
    while (s.next()) {
    }
    EXPECT_TRUE(s.failed());
    auto all = map->entries();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().kind(), ErrorKind::kInvalidData);
  }
}

// Keys with shared prefixes and suffixes, any byte values, values across the whole u64 range.
std::map<std::string, uint64_t> random_entries(std::mt19937_64& rng, size_t count) {
  std::vector<std::string> prefixes = {"", "fn_", "get", "get_", "\x00", "\xff\xfe", "set"};
  std::vector<std::string> suffixes = {"", "_test", "er", "Handler", "\x00\x00", "s"};
  auto random_bytes = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) {
      // Mostly a small alphabet, so that nodes are shared and fan-outs vary; sometimes anything.
      c = rng() % 4 == 0 ? char(rng()) : char("etaoinsr"[rng() % 8]);
    }
    return s;
  };
  for (int i = 0; i < 20; ++i) prefixes.push_back(random_bytes(4));
  std::map<std::string, uint64_t> out;
  while (out.size() < count) {
    std::string key =
        prefixes[rng() % prefixes.size()] + random_bytes(5) + suffixes[rng() % suffixes.size()];
    uint64_t value;
    switch (rng() % 5) {
      case 0:
        value = 0;
        break;
      case 1:
        value = rng() % 300;
        break;
      case 2:
        value = ~uint64_t(0) - rng() % 3;
        break;
      case 3:
        value = rng() >> (rng() % 64);
        break;
      default:
        value = rng();
        break;
    }
    out.emplace(std::move(key), value);
  }
  return out;
}

TEST(FstRoundTrip, RandomKeysAgainstStdMap) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const auto want = random_entries(rng, seed == 1 ? 20000 : 3000);
    FstBuilder b;
    for (const auto& [k, v] : want) ASSERT_TRUE(b.insert(k, v).ok());
    const std::string bytes = std::move(b).finish();
    ExactBytes exact(bytes);
    auto map = FstMap::open(exact.view());
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->len(), want.size());

    auto s = map->stream();
    auto it = want.begin();
    for (; s.next(); ++it) {
      ASSERT_NE(it, want.end());
      ASSERT_EQ(s.key(), it->first);
      ASSERT_EQ(s.value(), it->second);
    }
    EXPECT_FALSE(s.failed());
    EXPECT_EQ(it, want.end());

    // Present keys, and near misses: cut short, extended, one byte changed.
    for (const auto& [k, v] : want) {
      ASSERT_EQ(map->get(k), std::optional<uint64_t>(v)) << k;
      std::string probes[3] = {k.substr(0, k.size() / 2), k + char(rng()), k};
      if (!k.empty()) probes[2][rng() % k.size()] = char(rng());
      for (const std::string& p : probes) {
        auto found = want.find(p);
        ASSERT_EQ(map->get(p),
                  found == want.end() ? std::nullopt : std::optional<uint64_t>(found->second));
      }
    }
  }
}

TEST(FstCorruption, FlippedAndTruncatedMapsNeverReadOutside) {
  std::mt19937_64 rng(7);
  struct Source {
    std::string bytes;
    Entries keys;
  };
  std::vector<Source> sources;
  for (const char* name : {"trigrams-real", "random-binary", "fanout-256", "prefix-pair", "empty",
                           "empty-key", "large-values"}) {
    sources.push_back(
        {read_testdata(std::string(name) + ".fst"), read_keys(std::string(name) + ".keys")});
  }
  sources.push_back({as_version_2(sources[0].bytes), sources[0].keys});
  // A map with 256-byte indexes read as version 1, which has none: every such node decodes as
  // garbage, and the reader must still stay inside the bytes.
  std::string v1 = as_version_2(sources[2].bytes);
  v1[0] = 1;
  sources.push_back({v1, sources[2].keys});

  auto exercise = [&](const std::string& damaged, const Entries& keys) {
    ExactBytes bytes(damaged);
    auto map = FstMap::open(bytes.view());
    if (!map.ok()) return;
    for (int i = 0; i < 40 && !keys.empty(); ++i) {
      (void)map->get(keys[rng() % keys.size()].first);
    }
    // The one-walk lookup of case variants finds what a lookup per spelling finds, and meets
    // damage exactly when one of those does.
    for (int i = 0; i < 10 && !keys.empty(); ++i) {
      const std::string& key = keys[rng() % keys.size()].first;
      if (key.size() > 6) continue;
      ASSERT_EQ(walked_case_variants(*map, key), naive_case_variants(*map, key));
    }
    std::string random_key(rng() % 6, '\0');
    for (char& c : random_key) c = char(rng());
    (void)map->get(random_key);
    auto s = map->stream();
    std::string prev;
    size_t n = 0;
    // A truncated map reads its footer out of node bytes; cap the walk however large the key
    // count it claims.
    while (n < 100000 && s.next()) {
      if (n++ > 0) {
        ASSERT_LT(prev, s.key());
      }
      prev.assign(s.key());
    }
    EXPECT_LE(n, map->len());
  };

  for (const Source& src : sources) {
    const size_t size = src.bytes.size();
    const int trials = size > 10000 ? 120 : 400;
    for (int t = 0; t < trials; ++t) {
      std::string damaged = src.bytes;
      // Mostly one byte anywhere; sometimes several, kept inside the nodes so that the footer's
      // key count still bounds the listing.
      const int flips = t % 4 == 0 ? 3 : 1;
      for (int f = 0; f < flips; ++f) {
        size_t at = rng() % size;
        if (flips > 1 && size > 36) at = 16 + rng() % (size - 36);
        damaged[at] = char(uint8_t(damaged[at]) ^ uint8_t(1 + rng() % 255));
      }
      exercise(damaged, src.keys);
    }
    const size_t cuts = std::min<size_t>(size, 60);
    for (size_t c = 0; c < cuts; ++c) {
      exercise(src.bytes.substr(0, size <= 60 ? c : rng() % size), src.keys);
    }
  }
}

TEST(Crc32c, KnownValuesAndBothPathsAgree) {
  EXPECT_EQ(crc32c(as_bytes("123456789")), 0xe3069283u);
  EXPECT_EQ(crc32c(as_bytes(std::string(32, '\0'))), 0x8a9136aau);
  EXPECT_EQ(crc32c(as_bytes(std::string(32, '\xff'))), 0x62a8ab43u);
  EXPECT_EQ(crc32c(as_bytes("")), 0u);
  EXPECT_EQ(crc32c_mask(0), 0xa282ead8u);
  EXPECT_EQ(crc32c_mask(0x8000u), 0xa282ead9u);

  std::mt19937_64 rng(11);
  std::string data(1000, '\0');
  for (char& c : data) c = char(rng());
  for (size_t start : {0, 1, 3, 7}) {
    for (size_t len : {0, 1, 7, 8, 9, 63, 500, 993}) {
      const ByteView v = as_bytes(data).subspan(start, len);
      EXPECT_EQ(crc32c(v), crc32c_extend_portable(0, v));
      // Extending in two pieces equals one pass.
      const size_t half = len / 2;
      EXPECT_EQ(crc32c_extend(crc32c(v.first(half)), v.subspan(half)), crc32c(v));
    }
  }
}

}  // namespace
}  // namespace korvane::index
