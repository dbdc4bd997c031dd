// The benchmarks' corpus: the regular files below a folder, read whole, up to a byte budget.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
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

}  // namespace korvane::bench
