// Test helper of the damage tests: one region of one file of a data folder, the damage a case
// makes there (one changed byte, or a cut), and what counts as a sound run afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "app/test_process.h"
#include "core/file_util.h"
#include "gtest/gtest.h"

namespace korvane::app::testing {

// How many cases run: the environment variable `env` when it holds a positive number, else
// `fallback`.
inline int case_count(const char* env, int fallback) {
  const char* v = std::getenv(env);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// One region of one file that a case damages.
struct Region {
  std::string file;  // relative to the data folder
  uint64_t off = 0;
  uint64_t len = 0;
  std::string name;
};

// What a case did: the damaged file, its region, whether it was cut, and a line saying so.
struct Damage {
  std::string path;
  Region region;
  bool cut = false;
  std::string trace;
};

// Damages the copy of the data folder at `data` for case k: its region is picked with a stride
// coprime to the region count (at least `stride`), so that the first cases spread over every
// file; every `cut_every`th case cuts the file there, the others change one byte.
inline Damage damage_case(const std::vector<Region>& regions, int k, size_t stride,
                          int cut_every, const std::string& data) {
  while (std::gcd(stride, regions.size()) != 1) ++stride;
  const Region& region = regions[size_t(k) * stride % regions.size()];
  std::mt19937_64 rng(uint64_t(k) * 7919 + 17);
  const bool cut = k % cut_every == cut_every - 1;
  const uint64_t at = region.off + rng() % region.len;
  const std::string damaged = data + "/" + region.file;
  std::string bytes = *read_file(damaged);
  if (cut) {
    bytes.resize(at);
  } else {
    bytes[at] = char(uint8_t(bytes[at]) ^ uint8_t(1 + rng() % 255));
  }
  write_file(damaged, bytes);
  return {damaged, region, cut,
          region.file + " " + region.name + (cut ? " cut at " : " byte ") + std::to_string(at)};
}

// A run is sound when it answered as the undamaged folder did, or failed with status 1 naming
// the damaged file.
inline ::testing::AssertionResult sound(const ProcessResult& r, const std::string& expected_out,
                                        const std::string& damaged) {
  if (r.status == 0 && r.out == expected_out) return ::testing::AssertionSuccess();
  std::string name = std::filesystem::path(damaged).filename().string();
  if (r.status == 1 && r.err.find(name) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << "\nout: " << r.out
                                       << "\nerr: " << r.err << "\nexpected: " << expected_out;
}

}  // namespace korvane::app::testing
