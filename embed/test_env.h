// An environment for tests: a fixed map of variables in place of the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "embed/env.h"

namespace korvane::embed {

inline EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace korvane::embed
