// Test helpers for the readers that must report a damaged index: a copy of an indexed data
// folder whose shard files have one section overwritten with 0xFF bytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "index/shard_format.h"
#include "types/bytes.h"

namespace korvane::index::testing {

// Overwrites every section of `kind` (section::kContent, ...) of the shard file `shard`
// with 0xFF bytes; false when the file has no such section with bytes.
inline bool overwrite_section(const std::string& shard, uint32_t kind) {
  const int fd = ::open(shard.c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << shard;
  if (fd < 0) return false;
  uint8_t header[kHeaderSize];
  EXPECT_EQ(::pread(fd, header, sizeof header, 0), ssize_t(sizeof header));
  const uint32_t sections = load_u32_le(header + 12);
  bool found = false;
  for (uint32_t i = 0; i < sections; ++i) {
    uint8_t entry[kDirEntrySize];
    const off_t at = off_t(kHeaderSize + kDirEntrySize * i);
    EXPECT_EQ(::pread(fd, entry, sizeof entry, at), ssize_t(sizeof entry));
    if (load_u32_le(entry) != kind) continue;
    const std::string ff(load_u64_le(entry + 16), '\xff');
    EXPECT_EQ(::pwrite(fd, ff.data(), ff.size(), off_t(load_u64_le(entry + 8))),
              ssize_t(ff.size()));
    found = found || !ff.empty();
  }
  ::close(fd);
  return found;
}

// Copies the data folder `from` to `to` (a folder that does not exist yet or is empty) and
// overwrites section `kind` in every shard of the copy; returns the copy's shard paths.
inline std::vector<std::string> damaged_copy(const std::string& from, const std::string& to,
                                             uint32_t kind) {
  namespace fs = std::filesystem;
  fs::copy(from, to, fs::copy_options::recursive);
  std::vector<std::string> shards;
  for (const auto& e : fs::directory_iterator(fs::path(to) / "shards")) {
    if (e.path().extension() == ".vrsk") shards.push_back(e.path().string());
  }
  std::sort(shards.begin(), shards.end());
  EXPECT_FALSE(shards.empty()) << "no shard in " << to;
  bool found = false;
  for (const std::string& shard : shards) found = overwrite_section(shard, kind) || found;
  EXPECT_TRUE(found) << "no shard in " << to << " has section " << kind;
  return shards;
}

// Whether `message` names one of `shards`.
inline bool names_one_of(const std::string& message, const std::vector<std::string>& shards) {
  return std::any_of(shards.begin(), shards.end(), [&](const std::string& shard) {
    return message.find(shard) != std::string::npos;
  });
}

}  // namespace korvane::index::testing
