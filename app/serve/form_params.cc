/*
 * Decodes form-encoded query strings into a map of known fields and reads those fields back as
 * text or as bounded unsigned integers. FormParams::parse splits on '&' before it decodes each key
 * and value, so an escaped "%26" stays inside its value. It then checks UTF-8, drops unknown keys
 * and refuses a repeated known key. The typed getters share parse_unsigned, which takes the target
 * type's maximum as its bound, and each refusal is wrapped by query_rejection.
 */
#include "app/serve/form_params.h"

#include <algorithm>
#include <limits>

#include "core/utf8.h"

namespace korvane::serve {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rust-style unsigned parsing: digits with one optional leading '+', no blanks.
Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::invalid_input("cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::invalid_input("invalid digit found in string");
    const uint64_t d = uint64_t(c - '0');
    // The overflow test runs before the multiply. With max 4294967295 and input "4294967296", v is
    // 429496729 at the last digit and (4294967295-6)/10 is 429496728, so the input is refused.
    // With a last digit of 5 the bound is 429496729, and the value fits.
    if (v > (max - d) / 10) return Error::invalid_input("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The escape needs two characters after the '%'. A "%4" at the end fails this test and is
    // copied one byte at a time.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string query_rejection(std::string_view why) {
  return "Failed to deserialize query string: " + std::string(why);
}

Result<FormParams> FormParams::parse(std::string_view query, std::vector<std::string_view> known) {
  FormParams out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as from "&&" or a trailing '&', are skipped and never produce an empty key.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    // This check comes before the known-key filter, so invalid UTF-8 in a key that would be
    // ignored still refuses the whole query.
    if (!utf8::is_valid(key) || !utf8::is_valid(value)) {
      return Error::invalid_input(query_rejection("invalid UTF-8 in a parameter"));
    }
    if (std::find(known.begin(), known.end(), key) == known.end()) continue;
    // Only known keys reach this check, so a repeated unknown key never counts as a duplicate.
    if (out.values_.count(key) != 0) {
      return Error::invalid_input(query_rejection("duplicate field `" + key + "`"));
    }
    out.values_.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> FormParams::text(std::string_view key) const {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<uint64_t>> FormParams::u64(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<uint64_t>();
  auto v = parse_unsigned(it->second, std::numeric_limits<uint64_t>::max());
  if (!v.ok()) {
    return Error::invalid_input(query_rejection(std::string(key) + ": " + v.error().message()));
  }
  return std::optional<uint64_t>(*v);
}

Result<std::optional<uint32_t>> FormParams::u32(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<uint32_t>();
  // The uint32_t bound passed here keeps the parsed value in range, so the narrowing cast below
  // cannot wrap.
  auto v = parse_unsigned(it->second, std::numeric_limits<uint32_t>::max());
  if (!v.ok()) {
    return Error::invalid_input(query_rejection(std::string(key) + ": " + v.error().message()));
  }
  return std::optional<uint32_t>(uint32_t(*v));
}

}  // namespace korvane::serve
