// Damaged model files: cut short or with bytes changed, an open either fails cleanly or gives
// an embedder whose every operation stays inside the file (AddressSanitizer watches).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/file_util.h"
#include "core/temp_dir.h"
#include "embed/checksum_footer.h"
#include "embed/rindex_embedder.h"
#include "types/bytes.h"

namespace korvane::embed {
namespace {

namespace fs = std::filesystem;

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string legacy_bytes() {
  std::string b;
  put_u32_le(b, 2048);
  put_u64_le(b, 40);
  put_u64_le(b, 3);
  for (const char* t : {"socket", "conn", "open"}) {
    put_u64_le(b, std::strlen(t));
    b += t;
    put_u32_le(b, 3);
    put_u64_le(b, 2);
    put_u32_le(b, 5), put_u32_le(b, 0x3f800000);
    put_u32_le(b, 9), put_u32_le(b, 0x3f000000);
  }
  return b;
}

// Opens the folder and, when that works, drives every operation once.
void exercise(const std::string& data_dir, bool save) {
  auto e = RandomIndexingEmbedder::open(data_dir);
  if (!e.ok()) {
    EXPECT_FALSE(e.error().message().empty());
    return;
  }
  std::vector<std::string> texts = {"open socket conn", "socket\nconn read write", "zz"};
  ASSERT_TRUE((*e)->embed(texts).ok());
  (void)(*e)->expand_query("socket conn open");
  ASSERT_TRUE((*e)->observe(texts).ok());
  (void)(*e)->expand_query("socket conn open");
  if (save) (void)(*e)->save_now();
}

TEST(RindexFuzz, DamagedSnapshotsAndLegacyFiles) {
  TempDir dir;
  // A real snapshot to damage.
  {
    auto e = *RandomIndexingEmbedder::open(dir.path());
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
      texts.push_back("open socket conn" + std::to_string(i % 5) + " readBuffer fd");
    }
    ASSERT_TRUE(e->observe(texts).ok());
    ASSERT_TRUE(e->save_now().ok());
  }
  const std::string path = dir / "sem/rindex-v2.rimodel";
  const std::string good = *read_file(path);
  const std::string legacy = legacy_bytes();
  std::mt19937 rng(1234);
  int iteration = 0;
  auto run = [&](const std::string& bytes) {
    write_bytes(path, bytes);
    exercise(dir.path(), ++iteration % 25 == 0);
  };
  for (const std::string* base : {&good, &legacy}) {
    for (size_t cut = 0; cut < base->size(); cut += 1 + base->size() / 24) {
      run(base->substr(0, cut));
    }
    for (int i = 0; i < 50; ++i) {
      std::string b = *base;
      int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        size_t at = rng() % b.size();
        if (rng() % 2) {
          b[at] = char(rng());
        } else if (at + 4 <= b.size()) {
          store_u32_le(reinterpret_cast<uint8_t*>(b.data()) + at, 0xffffffffu);  // huge
        }
      }
      run(b);
    }
  }
  // Every slot taken (no empty slot to stop a probe) and every count huge, in a file without the
  // checksum footer (as written before it), which is read unchecked.
  std::string full = good.substr(0, good.size() - kChecksumFooterLen);
  uint8_t* p = reinterpret_cast<uint8_t*>(full.data());
  const uint32_t n_entries = load_u32_le(p + 12), n_slots = load_u32_le(p + 24);
  for (uint32_t s = 0; s < n_slots; ++s) store_u32_le(p + 64 + 4 * s, 1 + s % n_entries);
  const uint64_t entries_off = load_u64_le(p + 40);
  for (uint32_t i = 0; i < n_entries; ++i) store_u32_le(p + entries_off + 16 * i + 8, 0xffffffffu);
  run(full);
  auto e = RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e.ok());
  (*e)->with_model([](const Model& m) { EXPECT_FALSE(m.vocab.get("not there")); });
}

}  // namespace
}  // namespace korvane::embed
