// The benchmarks' corpus: the regular files below a folder, read whole, up to a byte budget.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::bench {

inline std::vector<std::string> read_tree(const std::string& root, size_t max_bytes) {
  std::vector<std::string> out;
  size_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator() && total < max_bytes;
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    total += ss.str().size();
    out.push_back(std::move(ss).str());
  }
  return out;
}

// Copies the regular files of at most 1 MiB below `from` into `to` until `budget` bytes, skipping
// folders by name; returns the bytes copied.
inline uint64_t copy_tree(const std::string& from, const std::string& to, uint64_t budget,
                          const std::vector<std::string>& skip) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec);
       it != fs::recursive_directory_iterator() && total < budget; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec)) {
      if (std::find(skip.begin(), skip.end(), it->path().filename()) != skip.end()) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    uint64_t size = it->file_size(ec);
    if (ec || size == 0 || size > (1 << 20)) continue;
    fs::path dest = fs::path(to) / fs::relative(it->path(), from);
    fs::create_directories(dest.parent_path(), ec);
    fs::copy_file(it->path(), dest, ec);
    if (!ec) total += size;
  }
  return total;
}

}  // namespace korvane::bench
