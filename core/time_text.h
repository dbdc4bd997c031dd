// Unix seconds as UTC text, the one timestamp form stored as text (shard META, repository state).
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// YYYY-MM-DDTHH:MM:SSZ (proleptic Gregorian calendar).
std::string unix_to_iso(uint64_t unix_seconds);

}  // namespace korvane
