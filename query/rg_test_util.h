// Test helpers for comparing searches with ripgrep.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::query::testing {

inline bool have_rg() { return system("command -v rg >/dev/null 2>&1") == 0; }

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// (path, line) pairs; paths relative to the folder searched.
using LineSet = std::set<std::pair<std::string, uint32_t>>;

// Runs rg with `args` over `targets` (shell words, "." by default) inside `folder`, reading every
// file as text, and returns the path and line of every matching line.
inline LineSet rg_lines(const std::string& folder, const std::string& args,
                        const std::string& targets = ".") {
  std::string cmd = "cd " + shell_quote(folder) +
                    " && rg --no-config --no-heading --with-filename --line-number --text "
                    "--no-ignore --hidden --color never " +
                    args + " -- " + targets + " 2>/dev/null";
  LineSet out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  pclose(p);
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string path = line.substr(0, c1);
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    out.emplace(path, uint32_t(std::stoul(line.substr(c1 + 1, c2 - c1 - 1))));
  }
  return out;
}

}  // namespace korvane::query::testing
