/*
 * Tests vector segments. They check the exact bytes written for versions 2 and 3 and read those
 * back along with version 1. They compare the int8 quantiser and the sign bits with reference
 * definitions, and check the order and wording of open errors, tombstone merging with side files,
 * and damaged files. Expected images are built by hand with the helpers below. EnvGuard sets
 * KORVANE_VEC_F32, which create_segment reads to choose version 2, and unsets it when a test ends.
 */
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/checksum_footer.h"
#include "embed/tomb_side.h"
#include "embed/vec_index.h"
#include "gtest/gtest.h"

namespace korvane::embed {
namespace {

using Rows = std::vector<std::pair<VecRowMeta, std::vector<float>>>;

// Every hash byte is 0xAB, matching the bytes one_meta spells out.
VecRowMeta meta(std::string repo, std::string path, uint32_t start = 1, uint32_t end = 2) {
  VecRowMeta m;
  m.hash.fill(0xAB);
  m.repo = std::move(repo);
  m.path = std::move(path);
  m.start = start;
  m.end = end;
  return m;
}

void put_f32(std::string& out, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  put_u32_le(out, b);
}

// The metadata list of one row of meta("r", "p").
std::string one_meta() {
  // An 8-byte count, a 16-byte hash, two length-prefixed one-byte strings, then start 1 and end 2:
  // 50 bytes, the meta_len used in the headers below.
  std::string m;
  put_u64_le(m, 1);
  m.append(16, '\xAB');
  put_u64_le(m, 1);
  m += "r";
  put_u64_le(m, 1);
  m += "p";
  put_u32_le(m, 1);
  put_u32_le(m, 2);
  return m;
}

// Builds the 28-byte header: magic, dim, row count, deleted count and metadata length.
std::string header(const char* magic, uint32_t dim, uint32_t n, uint32_t del, uint64_t meta_len) {
  std::string h(magic, 8);
  put_u32_le(h, dim);
  put_u32_le(h, n);
  put_u32_le(h, del);
  put_u64_le(h, meta_len);
  return h;
}

class EnvGuard {
 public:
  // A null value leaves the variable unset, which gives version 3; the destructor always unsets
  // it.
  explicit EnvGuard(const char* value) {
    if (value) ::setenv("KORVANE_VEC_F32", value, 1);
  }
  ~EnvGuard() { ::unsetenv("KORVANE_VEC_F32"); }
};

TEST(VecSegment, WritesVersion3ByteForByte) {
  TempDir dir;
  std::string path = dir / "vec/m.vrvec";
  ASSERT_TRUE(VecIndex::create_segment(path, 3, {{meta("r", "p"), {2.0f, -1.0f, 0.5f}}}).ok());
  std::string want = header("VRVEC003", 3, 1, 0, 50) + one_meta();
  want.append(2, '\0');  // to 80
  // The scale is 2 / 127 because the largest magnitude is 2.
  put_f32(want, 2.0f / 127.0f);
  want += std::string("\x7f\xc0\x20", 3);  // 127, -64, 32
  want.append(1, '\0');                    // to 88
  want += "\x05";                          // components 0 and 2 are >= 0
  // The empty tombstone section: length 8, then a list count of 0.
  put_u64_le(want, 8);
  put_u64_le(want, 0);
  append_checksum_footer(want);
  EXPECT_EQ(*read_file(path), want);
  // The temporary file was renamed onto path.
  EXPECT_FALSE(std::filesystem::exists(dir / "vec/m.vrvec.tmp"));

  auto ix = VecIndex::open_file(path);
  ASSERT_TRUE(ix.ok()) << ix.error().to_string();
  EXPECT_EQ(ix->storage(), VecIndex::Storage::kMappedI8);
  EXPECT_EQ(ix->metas(), std::vector<VecRowMeta>{meta("r", "p")});
  // row_vector returns each code times the row's scale.
  EXPECT_EQ(ix->row_vector(0),
            (std::vector<float>{127 * (2.0f / 127), -64 * (2.0f / 127), 32 * (2.0f / 127)}));
}

TEST(VecSegment, WritesVersion2WhenF32IsPresentEvenEmpty) {
  EnvGuard env("");
  TempDir dir;
  std::string path = dir / "m.vrvec";
  ASSERT_TRUE(VecIndex::create_segment(path, 3, {{meta("r", "p"), {2.0f, -1.0f, -0.0f}}}).ok());
  std::string want = header("VRVEC002", 3, 1, 0, 50) + one_meta();
  want.append(2, '\0');
  for (float f : {2.0f, -1.0f, -0.0f}) put_f32(want, f);
  want += "\x05";  // -0.0 counts as >= 0
  put_u64_le(want, 8);
  put_u64_le(want, 0);
  append_checksum_footer(want);
  EXPECT_EQ(*read_file(path), want);
  auto ix = VecIndex::open_file(path);
  ASSERT_TRUE(ix.ok()) << ix.error().to_string();
  EXPECT_EQ(ix->storage(), VecIndex::Storage::kMappedF32);
  std::vector<float> q{1, 1, 1};
  // Version 2 keeps the floats exactly; with q all ones, the expected 1 equals 2 − 1 − 0.
  EXPECT_EQ(ix->score(q, 0), 1.0f);
}

TEST(VecSegment, EmptySegmentAndSignBitsOfDim10) {
  TempDir dir;
  std::string path = dir / "e.vrvec";
  ASSERT_TRUE(VecIndex::create_segment(path, 4, {}).ok());
  // Only a metadata list with count 0: 28 + 8 = 36 bytes, padded to 40, with no scales, codes or
  // signs after it.
  std::string want = header("VRVEC003", 4, 0, 0, 8);
  put_u64_le(want, 0);
  want.append(4, '\0');  // 36 -> 40
  put_u64_le(want, 8);
  put_u64_le(want, 0);
  append_checksum_footer(want);
  EXPECT_EQ(*read_file(path), want);
  auto ix = VecIndex::open_file(path);
  ASSERT_TRUE(ix.ok());
  EXPECT_EQ(ix->n_rows(), 0u);

  std::vector<float> v(10, -1.0f);
  v[9] = 0.0f;
  uint8_t bits[2];
  sign_bits(v, bits);
  EXPECT_EQ(bits[0], 0);
  // Only v[9] is >= 0, so only bit 1 of the second byte is set.
  EXPECT_EQ(bits[1], 0x02);
}

TEST(VecSegment, QuantisesZeroNanAndInfinity) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    std::string_view name;
    std::vector<float> in;
    float scale;
    std::vector<int8_t> codes;
  } cases[] = {
      {"zeros", {0, 0, 0}, 0.0f, {0, 0, 0}},
      {"halves away from zero", {2.0f, -1.0f, 0.5f}, 2.0f / 127, {127, -64, 32}},
      {"nan ignored", {nan, 1.0f, -0.5f}, 1.0f / 127, {0, 127, -64}},
      {"infinities ignored", {inf, -inf, 1.0f}, 1.0f / 127, {0, 0, 127}},
      {"only infinities", {inf, -inf}, 0.0f, {0, 0}},
      {"halves at scale one",
       {127.0f, 2.5f, -3.5f, 126.5f, -126.5f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.5f},
       1.0f,
       {127, 3, -4, 127, -127, 1, -1, 0, 0, 2}},
      {"subnormal maximum", {1e-45f, 0.0f, -1e-45f, nan}, 1e-45f / 127.0f, {127, 0, -127, 0}},
  };
  // In "subnormal maximum", 127 / 1e-45 overflows to infinity: 0 × inf is NaN and codes 0, while
  // ±1e-45 × inf clamps to ±127. In "halves at scale one", 0.49999997 stays below the half and
  // codes 0, while 126.5 rounds away from zero to 127.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int8_t> codes(c.in.size());
    EXPECT_EQ(quantise_row(c.in, codes.data()), c.scale);
    EXPECT_EQ(codes, c.codes);
  }
}

// The encoders against their definitions on random rows of every length up to 40, with NaN,
// infinities, -0.0 and values near halves.
TEST(VecSegment, SignBitsAndCodesFollowTheirDefinitions) {
  // A fixed seed makes failures repeat.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-3, 3);
  const float specials[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 0.0f, 0.5f, -1.5f};
  for (size_t n = 1; n <= 40; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> v(n);
      for (float& x : v) x = rng() % 5 == 0 ? specials[rng() % 7] : u(rng);
      // bits starts at 0xAA, so any byte or high bit that sign_bits leaves unwritten differs from
      // want_bits.
      std::vector<uint8_t> bits((n + 7) / 8, 0xAA), want_bits((n + 7) / 8, 0);
      for (size_t i = 0; i < n; ++i) {
        if (v[i] >= 0.0f) want_bits[i / 8] |= uint8_t(1u << (i % 8));
      }
      sign_bits(v, bits.data());
      EXPECT_EQ(bits, want_bits);
      float m = 0;
      for (float x : v) m = std::isfinite(x) ? std::max(m, std::fabs(x)) : m;
      std::vector<int8_t> codes(n), want_codes(n, 0);
      for (size_t i = 0; i < n && m > 0; ++i) {
        // The reference rounds with std::round, halves away from zero, then clamps; quantise_row
        // must match it exactly.
        float r = std::isfinite(v[i]) ? std::round(v[i] * (127.0f / m)) : 0.0f;
        want_codes[i] = int8_t(std::min(127.0f, std::max(-127.0f, r)));
      }
      quantise_row(v, codes.data());
      EXPECT_EQ(codes, want_codes);
    }
  }
}

TEST(VecSegment, WriterRefusesBadInputAndReplacesSideFile) {
  TempDir dir;
  std::string path = dir / "m.vrvec";
  Status st = VecIndex::create_segment(path, 0, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "dim must be > 0");
  st = VecIndex::create_segment(path, 3, {{meta("r", "a\"b"), {1.0f}}});
  ASSERT_FALSE(st.ok());
  // debug_quote escapes the quote inside the path.
  EXPECT_EQ(st.error().message(), "row \"a\\\"b\" has dim 1, expected 3");
  // Neither refused call created the segment.
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(VecIndex::create_segment(path, 2, {{meta("r", "p"), {1, 0}}}).ok());
  // A side file retiring row 0 shows in the tombstones until the segment is rewritten.
  ASSERT_TRUE(index::write_tomb_side(path, {0}).ok());
  ASSERT_TRUE(VecIndex::open_file(path)->tombstones().count(0));
  ASSERT_TRUE(VecIndex::create_segment(path, 2, {{meta("r", "p"), {1, 0}}}).ok());
  EXPECT_FALSE(std::filesystem::exists(index::tomb_side_path(path)));
  EXPECT_TRUE(VecIndex::open_file(path)->tombstones().empty());

  // A side file that cannot be removed keeps the new segment from appearing at all.
  std::string fresh = dir / "m.d000000000100000000101.vrvec";
  // A directory at the side-file path makes unlink fail with an error other than ENOENT.
  std::filesystem::create_directory(index::tomb_side_path(fresh));
  EXPECT_FALSE(VecIndex::create_segment(fresh, 2, {{meta("r", "p"), {1, 0}}}).ok());
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// A version-3 image of two rows of dim 2 whose header and lists are given.
std::string v3_image(uint32_t n_header, uint32_t n_meta, std::vector<uint32_t> tombs,
                     uint32_t n_deleted) {
  // Each metadata record is 42 bytes, so two make a 92-byte list and place the scales at 120. Each
  // row has codes 127 and 0 and sign byte 0x01. The tombstone section holds tombs, and no checksum
  // footer is added.
  std::string m;
  put_u64_le(m, n_meta);
  for (uint32_t i = 0; i < n_meta; ++i) {
    m.append(16, '\0');
    put_u64_le(m, 1);
    m += "r";
    put_u64_le(m, 1);
    m += "p";
    put_u32_le(m, 0);
    put_u32_le(m, 0);
  }
  std::string img = header("VRVEC003", 2, n_header, n_deleted, m.size()) + m;
  img.resize((img.size() + 7) & ~size_t(7), '\0');
  for (uint32_t i = 0; i < n_header; ++i) put_f32(img, 1.0f / 127);
  for (uint32_t i = 0; i < n_header; ++i) img += std::string("\x7f\x00", 2);
  img.resize((img.size() + 7) & ~size_t(7), '\0');
  img.append(n_header, '\x01');
  std::string t;
  put_u64_le(t, tombs.size());
  for (uint32_t id : tombs) put_u32_le(t, id);
  put_u64_le(img, t.size());
  return img + t;
}

TEST(VecSegment, OpenChecksInOrder) {
  // The cases follow the order in which the reader checks.
  std::string good = v3_image(2, 2, {}, 0);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string want;  // to_string() of the error, with {} for the path
  } cases[] = {
      {"empty", "", "{}: truncated .vrvec"},
      {"foreign magic", "VRVEC009" + good.substr(8), "{}: bad .vrvec magic"},
      {"short header", good.substr(0, 20), "{}: truncated .vrvec"},
      {"dim 0", header("VRVEC003", 0, 0, 0, 8), "dim must be > 0"},
      {"cut in codes", good.substr(0, 90), "map {}: vrvec: mapped block out of bounds"},
      {"meta count", v3_image(2, 1, {}, 0), "meta count != n_rows"},
      {"n_deleted", v3_image(2, 2, {1, 1}, 2), "n_deleted header != tombstone count"},
      {"cut in tombs", good.substr(0, good.size() - 1), "{}: corrupt .vrvec file"},
      {"huge meta count",
       [&] {
         std::string b = good;
         // Offset 28 is the metadata count; decode_metas fails instead of reserving room for 2^60
         // records.
         store_u64_le(reinterpret_cast<uint8_t*>(b.data()) + 28, uint64_t(1) << 60);
         return b;
       }(),
       "{}: corrupt .vrvec file"},
      {"huge tomb count",
       [&] {
         std::string b = good;
         // With no tombstones, the last eight bytes are the list's count, now far more than the
         // list can hold.
         store_u64_le(reinterpret_cast<uint8_t*>(b.data()) + b.size() - 8, uint64_t(1) << 62);
         return b;
       }(),
       "{}: corrupt .vrvec file"},
      {"bytes after the tombstones", good + "extra",
       "{}: corrupt .vrvec file (bytes after the last section)"},
      {"checksum of other bytes",
       [&] {
         std::string b = good;
         // The footer is computed before the flip, so it no longer matches.
         append_checksum_footer(b);
         b[40] ^= 1;  // a scale
         return b;
       }(),
       "{}: corrupt .vrvec file (checksum mismatch)"},
      {"damaged side file", good, "{}.tomb: corrupt tombstone side file"},
      {"version 1 bad dim", header("VRVEC001", 0, 0, 0, 8), "dim must be > 0"},
      {"version 1 short", "VRVEC001" + std::string(12, '\1'), "{}: corrupt .vrvec file"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "x.vrvec";
    ASSERT_TRUE(atomic_write(path, c.bytes).ok());
    // Each case starts without a side file; only "damaged side file" writes one, of nine bytes
    // that do not decode.
    std::filesystem::remove(index::tomb_side_path(path));
    if (c.name == "damaged side file") {
      ASSERT_TRUE(atomic_write(index::tomb_side_path(path), std::string(9, '\1')).ok());
    }
    auto r = VecIndex::open_file(path);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(r.error().to_string(), want);
  }
  auto missing = VecIndex::open_file(dir / "none.vrvec");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir / "none.vrvec");
}

TEST(VecSegment, TombstonesPastTheRowsAreIgnored) {
  TempDir dir;
  std::string path = dir / "t.vrvec";
  // The header's two distinct ids {1, 7} match n_deleted 2, and 7 is dropped as past the two rows.
  // The side file adds 0 and its 2 is dropped, leaving {0, 1}.
  ASSERT_TRUE(atomic_write(path, v3_image(2, 2, {1, 7}, 2)).ok());
  ASSERT_TRUE(atomic_write(index::tomb_side_path(path),
                           [] {
                             std::string s;
                             put_u64_le(s, 2);
                             put_u32_le(s, 0);
                             put_u32_le(s, 2);
                             return s;
                           }())
                  .ok());
  auto ix = VecIndex::open_file(path);
  ASSERT_TRUE(ix.ok()) << ix.error().to_string();
  EXPECT_EQ(ix->tombstones(), (std::set<uint32_t>{0, 1}));
}

TEST(VecSegment, Version1OpensIntoMemory) {
  // Two rows of dim 2 without padding after the metadata list.
  std::string m;
  put_u64_le(m, 2);
  for (std::string p : {"a", "b"}) {
    m.append(16, '\0');
    put_u64_le(m, 1);
    m += "r";
    put_u64_le(m, 1);
    m += p;
    put_u32_le(m, 3);
    put_u32_le(m, 4);
  }
  // There is no padding: the floats start at 28 + 92 = 120, and n_deleted is 1.
  std::string img = header("VRVEC001", 2, 2, 1, m.size()) + m;
  for (float f : {1.0f, 0.0f, 0.0f, -1.0f}) put_f32(img, f);
  // Sign bytes: row 0, {1, 0}, sets bits 0 and 1; row 1, {0, -1}, sets only bit 0.
  img += "\x03\x01";
  // The tombstone section is 12 bytes: count 1, then id 1.
  put_u64_le(img, 12);
  put_u64_le(img, 1);
  put_u32_le(img, 1);
  TempDir dir;
  std::string path = dir / "v1.vrvec";
  ASSERT_TRUE(atomic_write(path, img).ok());
  auto ix = VecIndex::open_file(path);
  ASSERT_TRUE(ix.ok()) << ix.error().to_string();
  EXPECT_EQ(ix->storage(), VecIndex::Storage::kInMemory);
  EXPECT_EQ(ix->metas()[1].path, "b");
  EXPECT_EQ(ix->tombstones(), std::set<uint32_t>{1});
  std::vector<float> q{0.5f, -2.0f};
  // 0.5 × 1 + -2 × 0.
  EXPECT_EQ(ix->score(q, 0), 0.5f);
  EXPECT_EQ(ix->row_vector(1), (std::vector<float>{0.0f, -1.0f}));
  auto hits = ix->search_where(q, 5, {}, [](uint32_t) { return true; });
  ASSERT_EQ(hits.size(), 1u);
  // Row 1 is tombstoned, so only row 0 is found.
  EXPECT_EQ(hits[0].first, 0u);
  // The cuts fall inside the header, inside the metadata list and inside the tombstone list.
  for (size_t cut : {size_t(27), size_t(60), img.size() - 5}) {
    ASSERT_TRUE(atomic_write(path, img.substr(0, cut)).ok());
    EXPECT_FALSE(VecIndex::open_file(path).ok()) << cut;
  }
}

// Every truncation and many random byte flips of valid files give an error or a segment whose
// searches run, never a crash; with the checksum footer every one of them is an error, but for
// the cut that removes exactly the footer (a file as written before it, with the same rows).
TEST(VecSegment, DamagedFilesNeverCrash) {
  TempDir dir;
  Rows rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back({meta(i < 3 ? "a" : "b", "f" + std::to_string(i)),
                    {float(i), -1.0f, 0.25f * float(i), 2.0f, 0.5f, -0.5f, 1.0f, 0.0f, 3.0f}});
  }
  std::vector<std::string> images;
  // A null value gives version 3 and an empty one gives version 2.
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    EnvGuard g(env);
    ASSERT_TRUE(VecIndex::create_segment(dir / "src.vrvec", 9, rows).ok());
    images.push_back(*read_file(dir / "src.vrvec"));
  }
  std::mt19937 rng(7);
  std::vector<float> q(9, 0.5f);
  std::string path = dir / "d.vrvec";
  // Whether the damaged bytes opened.
  auto exercise = [&](const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto ix = VecIndex::open_file(path);
    if (!ix.ok()) return false;
    (void)ix->search_where(q, 3, {}, [](uint32_t) { return true; });
    (void)ix->search_in_repo(q, 3, {}, "a");
    return true;
  };
  for (const std::string& img : images) {
    for (size_t cut = 0; cut < img.size(); ++cut) {
      // Only the cut that removes exactly the footer opens, since what remains is a well-formed
      // segment without one.
      EXPECT_EQ(exercise(img.substr(0, cut)), cut == img.size() - kChecksumFooterLen) << cut;
    }
    for (int i = 0; i < 120; ++i) {
      std::string b = img;
      const size_t at = rng() % b.size();
      b[at] ^= char(1 + rng() % 255);
      EXPECT_FALSE(exercise(b)) << at;
    }
  }
}

}  // namespace
}  // namespace korvane::embed
