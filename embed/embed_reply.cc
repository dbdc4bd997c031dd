/*
 * Reads an embeddings reply into a ReplyScan without building a JSON tree. ReplySax takes parser
 * events and keeps a stack of frames that says whether each value is the root, the data array, an
 * item, an index, an embedding or one of its numbers; values under other keys are skipped with all
 * they hold. FastReply sends those events itself for plain replies, and when it meets anything
 * else scan_embed_reply starts over with a fresh ReplySax under nlohmann's SAX parser.
 * reply_vectors checks the scan against the batch, scales each vector to unit length and sorts by
 * index.
 */
#include "embed/embed_reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "types/json.h"

namespace korvane::embed {
namespace {

// A pass over the reply's events. Members are taken by their last occurrence, as the program's
// other JSON readers take them; values nobody asked for are skipped whole.
class ReplySax final : public nlohmann::json_sax<Json> {
 public:
  ReplyScan scan;
  std::string error;

  bool null() override { return scalar(false, 0); }
  bool boolean(bool) override { return scalar(false, 0); }
  bool number_integer(number_integer_t v) override { return scalar(true, double(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Only an unsigned integer under an item's "index" sets the index; a negative integer, float,
    // string or container there reaches not_wanted, which clears it, so reply_vectors uses the
    // position instead.
    if (role() == Role::kIndex) {
      scan.items.back().index = v;
      return true;
    }
    return scalar(true, double(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return scalar(true, v); }
  bool string(string_t&) override { return scalar(false, 0); }
  bool binary(binary_t&) override { return scalar(false, 0); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    const Frame top = frames_.empty() ? Frame::kSkip : frames_.back();
    // Keys matter only directly inside the root object or an item object; under data, an embedding
    // or a skipped value every key marks a value to ignore, so a "data" nested in "meta" never
    // touches the scan.
    if (top == Frame::kRoot) {
      pending_ = k == "data" ? Role::kData : Role::kOther;
    } else if (top == Frame::kItem) {
      pending_ = k == "index" ? Role::kIndex : k == "embedding" ? Role::kEmbedding : Role::kOther;
    } else {
      pending_ = Role::kOther;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Containers on the path to the current value.
  enum class Frame { kRoot, kData, kItem, kEmbedding, kSkip };
  // What the next value is to the reply.
  enum class Role { kRoot, kData, kItem, kIndex, kEmbedding, kNumber, kOther };

  // Inside data or an embedding the frame alone fixes the role (every element is an item, or a
  // number); inside the root or an item object the last key decides, and inside a skipped value
  // nothing counts.
  Role role() const {
    if (frames_.empty()) return Role::kRoot;
    switch (frames_.back()) {
      case Frame::kData:
        return Role::kItem;
      case Frame::kEmbedding:
        return Role::kNumber;
      case Frame::kSkip:
        return Role::kOther;
      case Frame::kRoot:
      case Frame::kItem:
        return pending_;
    }
    return Role::kOther;
  }

  // A value that is not a container (or, with `container`, one that opens here and is skipped).
  void not_wanted(Role r) {
    // Makes a value of the wrong kind overwrite what an earlier member set, so the last member
    // wins: a scalar or object as "data" clears has_data and items, a non-object element of data
    // adds an empty item whose embedding is kMissing, a wrong "index" clears the index, a wrong
    // "embedding" resets it to kMissing, and a non-number inside an embedding marks kNotANumber,
    // which later numbers do not undo.
    switch (r) {
      case Role::kData:
        scan.has_data = false;
        scan.items.clear();
        break;
      case Role::kItem:
        scan.items.emplace_back();
        break;
      case Role::kIndex:
        scan.items.back().index.reset();
        break;
      case Role::kEmbedding:
        scan.items.back().embedding = ReplyItem::Embedding::kMissing;
        scan.items.back().values.clear();
        break;
      case Role::kNumber:
        scan.items.back().embedding = ReplyItem::Embedding::kNotANumber;
        break;
      case Role::kRoot:
      case Role::kOther:
        break;
    }
  }

  bool scalar(bool is_number, double v) {
    const Role r = role();
    // Only a number inside an embedding array is kept, narrowed to float; null, booleans and
    // strings arrive with is_number false.
    if (r == Role::kNumber && is_number) {
      scan.items.back().values.push_back(static_cast<float>(v));
    } else {
      not_wanted(r);
    }
    return true;
  }

  // Always pushes exactly one frame so that close pops evenly: a container that fits its role
  // opens the matching frame, any other becomes kSkip. Example: in {"data":[[1]]} the inner array
  // is an item of the wrong kind, so an empty item is added and the 1 is ignored.
  bool open(bool array) {
    const Role r = role();
    Frame f = Frame::kSkip;
    if (r == Role::kRoot && !array) {
      f = Frame::kRoot;
    } else if (r == Role::kData && array) {
      scan.has_data = true;
      scan.items.clear();
      f = Frame::kData;
    } else if (r == Role::kItem && !array) {
      scan.items.emplace_back();
      f = Frame::kItem;
    } else if (r == Role::kEmbedding && array) {
      ReplyItem& item = scan.items.back();
      item.embedding = ReplyItem::Embedding::kNumbers;
      item.values.clear();
      item.values.reserve(last_length_);  // items of one reply have one length
      f = Frame::kEmbedding;
    } else {
      not_wanted(r);
    }
    frames_.push_back(f);
    pending_ = Role::kOther;
    return true;
  }

  bool close() {
    if (frames_.back() == Frame::kEmbedding) last_length_ = scan.items.back().values.size();
    frames_.pop_back();
    pending_ = Role::kOther;
    return true;
  }

  std::vector<Frame> frames_;
  Role pending_ = Role::kOther;
  size_t last_length_ = 0;
};

// The common shape of a reply read without the general parser: plain ASCII strings without
// escapes, numbers that fit their types, at most 32 levels of nesting, nothing after the value. It
// feeds `sax` the events the general parser would and returns true; on anything else it stops and
// returns false, and the reply goes to the general parser, which also words the error of text that
// is not JSON.
class FastReply {
 public:
  FastReply(std::string_view text, ReplySax& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // True only when a single value fills the text up to trailing whitespace; after false the sax
  // has already taken some events, so the caller must discard it.
  bool run() {
    if (!value()) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A string's text between its quotes, when it is plain printable ASCII.
  bool plain_string(std::string& out) {
    // Fails on a control byte, any byte from 0x80 up, a backslash or a missing closing quote, so
    // the bytes between the quotes are the string's value as they stand and need no decoding.
    ++p_;  // the opening quote
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(start, p_);
    ++p_;
    return true;
  }

  // Follows JSON's number grammar, then converts the span: with a point or exponent as a finite
  // double, with a minus as int64_t, otherwise as uint64_t. A leading 0 ends the integer part, so
  // "05" fails at the enclosing container; a value out of range fails here and goes to the general
  // parser.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (is_float) {
      double d = 0;
      const auto r = std::from_chars(start, p_, d);
      if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
      return sax_.number_float(d, empty_);
    }
    if (negative) {
      int64_t i = 0;
      const auto r = std::from_chars(start, p_, i);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      return sax_.number_integer(i);
    }
    uint64_t u = 0;
    const auto r = std::from_chars(start, p_, u);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    return sax_.number_unsigned(u);
  }

  bool value() {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // Opening a 33rd level fails, so deeper replies go to the general parser.
        return depth_ < kMaxDepth && object();
      case '[':
        return depth_ < kMaxDepth && array();
      case '"':
        return plain_string(text_) && sax_.string(text_);
      case 't':
        return literal("true") && sax_.boolean(true);
      case 'f':
        return literal("false") && sax_.boolean(false);
      case 'n':
        return literal("null") && sax_.null();
      default:
        return number();
    }
  }

  bool object() {
    ++p_;
    ++depth_;
    sax_.start_object(std::size_t(-1));
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return sax_.end_object();
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"' || !plain_string(text_) || !sax_.key(text_)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return sax_.end_object();
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array() {
    ++p_;
    ++depth_;
    sax_.start_array(std::size_t(-1));
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return sax_.end_array();
    }
    for (;;) {
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return sax_.end_array();
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  static constexpr int kMaxDepth = 32;

  const char* p_;
  const char* end_;
  ReplySax& sax_;
  int depth_ = 0;
  std::string text_;
  const std::string empty_;
};

struct Indexed {
  uint64_t index;
  Vector vec;
};

}  // namespace

Result<ReplyScan> scan_embed_reply(std::string_view text) {
  {
    // The fast pass gets its own ReplySax in its own scope: when it stops midway its partial scan
    // is dropped and the general parser fills a fresh one from the start.
    ReplySax fast;
    if (FastReply(text, fast).run()) return std::move(fast.scan);
  }
  ReplySax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  if (!ok) return Error::invalid_data(sax.error.empty() ? "invalid JSON" : sax.error);
  return std::move(sax.scan);
}

Result<std::vector<Vector>> reply_vectors(ReplyScan scan, size_t batch_size, size_t dim) {
  // Checks run in order: data present, item count equal to batch_size, then per item in reply
  // order the embedding's kind and length, so the first faulty item names the error.
  if (!scan.has_data) return Error::invalid_data("embeddings response missing \"data\" array");
  const size_t count = scan.items.size();
  if (count != batch_size) {
    return Error::invalid_data("embeddings endpoint returned " + std::to_string(count) +
                               " vectors for " + std::to_string(batch_size) + " inputs");
  }
  std::vector<Indexed> kept;
  kept.reserve(count);
  // 0-based reply position, used for items without an index. Example: [{"index":2,…},{…}] gives
  // indices 2 and 1, so the second item comes first in the output.
  uint64_t p = 0;
  for (ReplyItem& item : scan.items) {
    // Only an unsigned integer counts; -1, 1.5 and "0" fall back to the position.
    const uint64_t index = item.index.value_or(p);
    ++p;
    if (item.embedding == ReplyItem::Embedding::kMissing) {
      return Error::invalid_data("embeddings response item missing \"embedding\"");
    }
    if (item.embedding == ReplyItem::Embedding::kNotANumber) {
      return Error::invalid_data("embedding element is not a number");
    }
    Vector v = std::move(item.values);
    if (v.size() != dim) {
      return Error::invalid_data("embedding dim " + std::to_string(v.size()) +
                                 " != configured KORVANE_EMBED_DIM " + std::to_string(dim));
    }
    // Unit length: [3,4] sums to 25, the norm is 5 and the vector becomes [0.6,0.8]; an all-zero
    // vector stays as it is instead of being divided by zero.
    float s = 0.0f;
    for (float x : v) s += x * x;
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (float& x : v) x /= norm;
    }
    kept.push_back(Indexed{index, std::move(v)});
  }
  // Indices are not checked for range, gaps or repeats: only their order counts.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });
  std::vector<Vector> out;
  out.reserve(kept.size());
  for (Indexed& k : kept) out.push_back(std::move(k.vec));
  return out;
}

}  // namespace korvane::embed
