/*
 * Splits a path at '/' into views of its non-empty pieces, dropping every "." except one that is
 * the first piece kept.
 */
#include "core/path_components.h"

namespace korvane {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    // For example "./a/./b/" gives ".", "a", "b".
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.push_back(piece);
    i = slash + 1;
  }
  return parts;
}

}  // namespace korvane
