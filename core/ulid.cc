/*
 * Builds and steps ULID text. ulid_text packs 48 time bits and 80 random bits into one 128-bit
 * value and writes it five bits per character. ulid_after adds one in that base. new_ulid keeps
 * the last time and randomness behind a mutex, so ids made in one millisecond count up from the
 * previous one.
 */
#include "core/ulid.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace korvane {
namespace {

// The digits are in ascending byte order, so comparing two texts compares their values.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string ulid_text(uint64_t millis, uint16_t rand_hi, uint64_t rand_lo) {
  // 128 bits: time (48) | random (80). Written as 26 groups of 5 bits, the first group of 3.
  unsigned __int128 v = (static_cast<unsigned __int128>(millis & 0xFFFFFFFFFFFFull) << 80) |
                        (static_cast<unsigned __int128>(rand_hi) << 64) | rand_lo;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[unsigned(v & 31)];
    v >>= 5;
  }
  return out;
}

std::optional<std::string> ulid_after(std::string_view ulid) {
  if (ulid.size() != 26) return std::nullopt;
  std::string next(ulid);
  for (char c : next)
    if (c == '\0' || std::strchr(kAlphabet, c) == nullptr) return std::nullopt;
  for (size_t i = next.size(); i-- > 0;) {
    const size_t v = size_t(std::strchr(kAlphabet, next[i]) - kAlphabet);
    // sizeof kAlphabet - 1 is 32, not counting the terminator. A 'Z' turns into '0' and carries
    // left, so ...0Z becomes ...10.
    if (v + 1 < sizeof kAlphabet - 1) {
      next[i] = kAlphabet[v + 1];
      return next;
    }
    next[i] = '0';
  }
  return std::nullopt;  // every digit the last one
}

std::string new_ulid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static uint64_t last_ms = 0;
  static uint16_t last_hi = 0;
  static uint64_t last_lo = 0;
  std::lock_guard lock(mu);
  uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  if (ms == last_ms) {
    // Monotonic within one millisecond: increment the random part.
    if (++last_lo == 0) ++last_hi;
  } else {
    last_ms = ms;
    // Only the low 16 bits of the draw are kept.
    last_hi = uint16_t(rng());
    last_lo = rng();
  }
  return ulid_text(last_ms, last_hi, last_lo);
}

}  // namespace korvane
