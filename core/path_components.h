// The components of a path as a path library sees them.
#pragma once

#include <string_view>
#include <vector>

namespace korvane {

// Components of `path` split at '/': empty pieces and interior "." dropped (a leading "." stays:
// it is the current folder, which has no name).
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace korvane
