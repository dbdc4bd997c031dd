#include "index/fst.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "index/crc32c.h"

namespace korvane::index {
namespace {

using fst_detail::MapView;
using fst_detail::Node;

constexpr uint64_t kVersion = 3;
constexpr uint64_t kHeaderLen = 16;    // version, map type
constexpr uint64_t kEmptyAddress = 0;  // the empty final node, which has no bytes
constexpr uint64_t kNoneAddress = 1;   // never a node: an empty registry cell, no last node
constexpr size_t kInitialCapacity = 10240;
constexpr size_t kIndexThreshold = 32;  // more transitions than this carry a 256-byte index
constexpr size_t kRegistryBuckets = 10000;
constexpr size_t kRegistryCellsPerBucket = 2;

// Node kinds, from the two top bits of the state byte.
constexpr uint8_t kEmptyFinal = 0;
constexpr uint8_t kOneNext = 1;   // 11xxxxxx
constexpr uint8_t kOneTrans = 2;  // 10xxxxxx
constexpr uint8_t kAnyTrans = 3;  // 0fxxxxxx

// Bytes common in keys get a 6-bit index so that single-transition nodes need not store them.
constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

constexpr std::array<uint8_t, 256> make_common_index() {
  std::array<uint8_t, 256> idx{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) {
    idx[uint8_t(kCommonInputs[i])] = uint8_t(i + 1);
  }
  return idx;
}
constexpr std::array<uint8_t, 256> kCommonIndex = make_common_index();

// The least k in 1..8 with v < 256^k.
inline uint8_t width_of(uint64_t v) {
  uint8_t k = 1;
  while (k < 8 && (v >> (8 * k)) != 0) ++k;
  return k;
}

inline void put_uint(std::string& out, uint64_t v, uint8_t width) {
  uint8_t b[8];
  store_u64_le(b, v);
  out.append(reinterpret_cast<const char*>(b), width);
}

// Reads a `width`-byte number (0..8) of a node. Every node field lies below the footer, whose 16
// bytes at least follow in the range, so one 8-byte load never leaves it.
inline uint64_t load_uint(const uint8_t* p, uint8_t width) {
  if (width == 0) return 0;
  return load_u64_le(p) & (~uint64_t(0) >> (64 - 8 * width));
}

// Renders a key for an error message: printable ASCII as is, other bytes as \xNN, long keys cut.
std::string describe_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < key.size() && i < 64; ++i) {
    uint8_t c = uint8_t(key[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (key.size() > 64) out += "...";
  out += "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder

struct FstBuilder::Impl {
  struct Trans {
    uint8_t input;
    uint64_t output;
    uint64_t target;
    bool operator==(const Trans&) const = default;
  };
  struct BuildNode {
    bool is_final = false;
    uint64_t final_output = 0;
    std::vector<Trans> trans;
    bool operator==(const BuildNode&) const = default;
    void clear() {
      is_final = false;
      final_output = 0;
      trans.clear();
    }
  };
  // A node on the path of the last key: its finished transitions plus the pending last one,
  // whose target is not known until the next key (or finish) freezes the nodes below it.
  struct Unfinished {
    BuildNode node;
    bool has_last = false;
    uint8_t last_input = 0;
    uint64_t last_output = 0;

    void add_output_prefix(uint64_t prefix) {
      if (node.is_final) node.final_output += prefix;
      for (auto& t : node.trans) t.output += prefix;
      if (has_last) last_output += prefix;
    }
  };
  struct Cell {
    uint64_t addr = kNoneAddress;
    BuildNode node;
  };

  std::string buf;
  // stack[0..depth) are the unfinished nodes, the root first; entries past depth are spares
  // kept for their capacity.
  std::vector<Unfinished> stack;
  size_t depth = 1;
  std::vector<Cell> registry;
  uint64_t last_addr = kNoneAddress;
  std::string prev_key;
  bool has_prev = false;
  uint64_t len = 0;

  Impl() : stack(1), registry(kRegistryBuckets * kRegistryCellsPerBucket) {
    buf.reserve(kInitialCapacity);
    put_u64_le(buf, kVersion);
    put_u64_le(buf, 0);  // map type
  }

  static uint64_t hash(const BuildNode& n) {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h = 0xcbf29ce484222325ull;
    h = (h ^ uint64_t(n.is_final)) * kPrime;
    h = (h ^ n.final_output) * kPrime;
    for (const auto& t : n.trans) {
      h = (h ^ uint64_t(t.input)) * kPrime;
      h = (h ^ t.output) * kPrime;
      h = (h ^ t.target) * kPrime;
    }
    return h;
  }

  // Writes `n` unless an equal node is remembered by the registry; returns its address.
  uint64_t compile(const BuildNode& n) {
    if (n.is_final && n.trans.empty() && n.final_output == 0) return kEmptyAddress;
    Cell* cells = &registry[(hash(n) % kRegistryBuckets) * kRegistryCellsPerBucket];
    if (cells[0].addr != kNoneAddress && cells[0].node == n) return cells[0].addr;
    if (cells[1].addr != kNoneAddress && cells[1].node == n) {
      uint64_t addr = cells[1].addr;
      std::swap(cells[0], cells[1]);
      return addr;
    }
    // Miss: the older node of the bucket is forgotten and the new one moves to the front.
    cells[1].node = n;
    std::swap(cells[0], cells[1]);
    write_node(n);
    last_addr = buf.size() - 1;
    cells[0].addr = last_addr;
    return last_addr;
  }

  void write_node(const BuildNode& n) {
    const uint64_t start = buf.size();
    if (n.trans.size() == 1 && !n.is_final) {
      const Trans& t = n.trans[0];
      const uint8_t common = kCommonIndex[t.input];
      if (t.target == last_addr && t.output == 0) {
        if (common == 0) put_u8(buf, t.input);
        put_u8(buf, uint8_t(0xc0 | common));
        return;
      }
      uint8_t osize = 0;
      if (t.output != 0) {
        osize = width_of(t.output);
        put_uint(buf, t.output, osize);
      }
      const uint64_t delta = t.target == kEmptyAddress ? 0 : start - t.target;
      const uint8_t tsize = width_of(delta);
      put_uint(buf, delta, tsize);
      put_u8(buf, uint8_t((tsize << 4) | osize));
      if (common == 0) put_u8(buf, t.input);
      put_u8(buf, uint8_t(0x80 | common));
      return;
    }
    write_any_trans(n, start);
  }

  void write_any_trans(const BuildNode& n, uint64_t start) {
    const size_t count = n.trans.size();
    uint8_t tsize = 0;
    uint8_t osize = width_of(n.final_output);
    bool any_outputs = n.final_output != 0;
    for (const auto& t : n.trans) {
      const uint64_t delta = t.target == kEmptyAddress ? 0 : start - t.target;
      tsize = std::max(tsize, width_of(delta));
      osize = std::max(osize, width_of(t.output));
      any_outputs = any_outputs || t.output != 0;
    }
    if (!any_outputs) osize = 0;
    if (osize != 0) {
      if (n.is_final) put_uint(buf, n.final_output, osize);
      for (size_t i = count; i-- > 0;) put_uint(buf, n.trans[i].output, osize);
    }
    for (size_t i = count; i-- > 0;) {
      const auto& t = n.trans[i];
      put_uint(buf, t.target == kEmptyAddress ? 0 : start - t.target, tsize);
    }
    for (size_t i = count; i-- > 0;) put_u8(buf, n.trans[i].input);
    if (count > kIndexThreshold) {
      std::array<uint8_t, 256> index;
      index.fill(255);
      for (size_t i = 0; i < count; ++i) index[n.trans[i].input] = uint8_t(i);
      buf.append(reinterpret_cast<const char*>(index.data()), index.size());
    }
    put_u8(buf, uint8_t((tsize << 4) | osize));
    const bool count_in_state = count >= 1 && count <= 63;
    // A count of 256 does not fit a byte; it is stored as 1, which the state byte always holds.
    if (!count_in_state) put_u8(buf, count == 256 ? 1 : uint8_t(count));
    put_u8(buf, uint8_t((n.is_final ? 0x40 : 0) | (count_in_state ? count : 0)));
  }

  // Compiles and pops every unfinished node deeper than `keep`, deepest first, handing each
  // address to its parent's pending transition.
  void freeze_below(size_t keep) {
    uint64_t addr = kNoneAddress;
    while (depth > keep + 1) {
      Unfinished& top = stack[depth - 1];
      if (addr != kNoneAddress && top.has_last) {
        top.node.trans.push_back({top.last_input, top.last_output, addr});
        top.has_last = false;
      }
      addr = compile(top.node);
      top.node.clear();
      top.has_last = false;
      --depth;
    }
    if (addr != kNoneAddress) {
      Unfinished& top = stack[depth - 1];
      if (top.has_last) {
        top.node.trans.push_back({top.last_input, top.last_output, addr});
        top.has_last = false;
      }
    }
  }

  Unfinished& push() {
    if (depth == stack.size()) stack.emplace_back();
    Unfinished& u = stack[depth++];
    u.node.clear();
    u.has_last = false;
    u.last_output = 0;
    return u;
  }

  Status insert(std::string_view key, uint64_t value) {
    if (has_prev) {
      const int cmp = key.compare(prev_key);
      if (cmp == 0) return Error::invalid_input("duplicate key " + describe_key(key));
      if (cmp < 0) {
        return Error::invalid_input("key out of order: " + describe_key(key) + " after " +
                                    describe_key(prev_key));
      }
    }
    prev_key.assign(key);
    has_prev = true;
    if (key.empty()) {  // only ever the first key
      len = 1;
      stack[0].node.is_final = true;
      stack[0].node.final_output = value;
      return ok_status();
    }
    // Walk the shared prefix, keeping on each shared transition only the part of its output
    // that the new key also carries and pushing the rest one node further down.
    uint64_t out = value;
    size_t p = 0;
    while (p < key.size() && p + 1 < depth) {
      Unfinished& u = stack[p];
      if (!u.has_last || u.last_input != uint8_t(key[p])) break;
      const uint64_t common = std::min(u.last_output, out);
      const uint64_t excess = u.last_output - common;
      out -= common;
      u.last_output = common;
      ++p;
      if (excess != 0) stack[p].add_output_prefix(excess);
    }
    ++len;
    freeze_below(p);
    Unfinished& at = stack[depth - 1];
    at.has_last = true;
    at.last_input = uint8_t(key[p]);
    at.last_output = out;
    for (size_t i = p + 1; i < key.size(); ++i) {
      Unfinished& u = push();
      u.has_last = true;
      u.last_input = uint8_t(key[i]);
    }
    push().node.is_final = true;
    return ok_status();
  }

  std::string finish() {
    freeze_below(0);
    const uint64_t root = compile(stack[0].node);
    put_u64_le(buf, len);
    put_u64_le(buf, root);
    put_u32_le(buf, crc32c_mask(crc32c(as_bytes(buf))));
    return std::move(buf);
  }
};

FstBuilder::FstBuilder() : impl_(std::make_unique<Impl>()) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;

Status FstBuilder::insert(std::string_view key, uint64_t value) {
  if (!impl_) return Error::invalid_input("sorted-key map builder already finished");
  return impl_->insert(key, value);
}
uint64_t FstBuilder::len() const { return impl_ ? impl_->len : 0; }
std::string FstBuilder::finish() && {
  if (!impl_) return {};
  std::string out = impl_->finish();
  impl_.reset();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader. Every node is decoded backwards from its state byte, and every field is checked to lie
// within [kHeaderLen, node_end) before it is read; a node that does not fit is damage.

namespace {

// A pointer p such that p[a] is byte a of the map for every a in [lo, hi): the bytes in place,
// or their copy from the view's source.
inline const uint8_t* at(const MapView& v, uint64_t lo, uint64_t hi) {
  if (v.source != nullptr) {
    hi = std::min<uint64_t>(hi, v.bytes.size());
    if (const uint8_t* copy = v.source->copy_of(lo, hi)) return copy - lo;
  }
  return v.bytes.data();
}

// The bytes of a decoded node (from its first byte to its state byte) with the 8 bytes after
// it, which a field's 8-byte load may read: see load_uint.
inline const uint8_t* node_bytes(const MapView& v, const Node& n) {
  return at(v, n.first, n.addr + 9);
}

// Decodes the node at `addr`; false when its bytes do not fit the node area.
inline bool decode(const MapView& v, uint64_t addr, Node& n) {
  n = Node{};
  n.addr = addr;
  if (addr == kEmptyAddress) {
    n.kind = kEmptyFinal;
    n.is_final = true;
    return true;
  }
  if (addr < kHeaderLen || addr >= v.node_end) return false;
  // The state byte and the two below it hold the kind, the count and the field widths.
  const uint8_t* b = at(v, addr - 2, addr + 1);
  const uint64_t room = addr - kHeaderLen + 1;  // bytes available from kHeaderLen up to addr
  const uint8_t state = b[addr];
  const uint8_t low = state & 0x3f;
  switch (state >> 6) {
    case 3: {  // one-next
      n.kind = kOneNext;
      n.ntrans = 1;
      const uint64_t size = low == 0 ? 2 : 1;
      // Its target is the node just below it, which must itself be in the node area.
      if (size + 1 > room) return false;
      n.first = addr + 1 - size;
      n.input = low == 0 ? b[addr - 1] : uint8_t(kCommonInputs[low - 1]);
      return true;
    }
    case 2: {  // one-transition
      n.kind = kOneTrans;
      n.ntrans = 1;
      const uint64_t fixed = low == 0 ? 3 : 2;  // state, [input], pack-sizes
      if (fixed > room) return false;
      const uint8_t sizes = b[addr + 1 - fixed];
      n.tsize = sizes >> 4;
      n.osize = sizes & 0x0f;
      if (n.tsize > 8 || n.osize > 8) return false;
      const uint64_t size = fixed + n.tsize + n.osize;
      if (size > room) return false;
      n.first = addr + 1 - size;
      n.input = low == 0 ? b[addr - 1] : uint8_t(kCommonInputs[low - 1]);
      return true;
    }
    default: {  // any-transition
      n.kind = kAnyTrans;
      n.is_final = (state & 0x40) != 0;
      uint64_t fixed = 2;  // state, pack-sizes
      uint32_t count = low;
      if (low == 0) {
        fixed = 3;
        if (fixed > room) return false;
        count = b[addr - 1];
        if (count == 1) count = 256;
      }
      if (fixed > room) return false;
      const uint8_t sizes = b[addr + 1 - fixed];
      n.tsize = sizes >> 4;
      n.osize = sizes & 0x0f;
      if (n.tsize > 8 || n.osize > 8) return false;
      n.ntrans = count;
      n.has_index = v.version >= 2 && count > kIndexThreshold;
      const uint64_t index_len = n.has_index ? 256 : 0;
      const uint64_t final_len = n.is_final ? n.osize : 0;
      const uint64_t size =
          fixed + index_len + uint64_t(count) * (1 + n.tsize + n.osize) + final_len;
      if (size > room) return false;
      n.index_at = addr + 1 - fixed - index_len;
      n.inputs_at = n.index_at - count;
      n.first = addr + 1 - size;
      if (final_len != 0) n.final_output = load_uint(node_bytes(v, n) + n.first, n.osize);
      return true;
    }
  }
}

struct Step {
  uint8_t input;
  uint64_t output;
  uint64_t target;
};

// Transition `i` (in increasing input order) of a node with transitions; false on damage.
inline bool transition(const MapView& v, const Node& n, uint32_t i, Step& s) {
  if (n.kind == kOneNext) {  // its target is the node below it: no field to read
    s = {n.input, 0, n.first - 1};
    return true;
  }
  if (n.kind != kOneTrans && n.kind != kAnyTrans) return false;
  const uint8_t* b = node_bytes(v, n);
  switch (n.kind) {
    case kOneTrans: {
      const uint64_t delta = load_uint(b + n.first + n.osize, n.tsize);
      if (delta > n.first - kHeaderLen) return false;
      s = {n.input, n.osize ? load_uint(b + n.first, n.osize) : 0,
           delta == 0 ? kEmptyAddress : n.first - delta};
      return true;
    }
    case kAnyTrans: {
      const uint32_t r = n.ntrans - 1 - i;  // fields are stored last transition first
      const uint64_t deltas_at = n.inputs_at - uint64_t(n.ntrans) * n.tsize;
      const uint64_t outputs_at = deltas_at - uint64_t(n.ntrans) * n.osize;
      const uint64_t delta = load_uint(b + deltas_at + uint64_t(r) * n.tsize, n.tsize);
      if (delta > n.first - kHeaderLen) return false;
      s.input = b[n.inputs_at + r];
      s.output = n.osize ? load_uint(b + outputs_at + uint64_t(r) * n.osize, n.osize) : 0;
      s.target = delta == 0 ? kEmptyAddress : n.first - delta;
      return true;
    }
    default:
      return false;
  }
}

// The number of the transition with input `c`, or -1.
inline int find_input(const MapView& v, const Node& n, uint8_t c) {
  switch (n.kind) {
    case kOneNext:
    case kOneTrans:
      return n.input == c ? 0 : -1;
    case kAnyTrans: {
      const uint8_t* b = node_bytes(v, n);
      if (n.has_index) {
        const uint8_t i = b[n.index_at + c];
        return i < n.ntrans ? int(i) : -1;
      }
      const void* hit = std::memchr(b + n.inputs_at, c, n.ntrans);
      if (hit == nullptr) return -1;
      const uint64_t pos = static_cast<const uint8_t*>(hit) - (b + n.inputs_at);
      return int(n.ntrans - 1 - pos);
    }
    default:
      return -1;
  }
}

}  // namespace

Result<FstMap> FstMap::open(ByteView bytes, FstByteSource* source) {
  MapView v;
  v.bytes = bytes;
  v.source = source;
  const uint64_t size = bytes.size();
  if (size < 36) {
    return Error::invalid_data("sorted-key map of " + std::to_string(size) + " bytes is too short");
  }
  v.version = load_u64_le(at(v, 0, 8));
  if (v.version == 0 || v.version > kVersion) {
    return Error::invalid_data("unsupported sorted-key map version " + std::to_string(v.version));
  }
  // Version 3 ends with a 4-byte checksum after the key count and root address.
  const uint64_t end = v.version >= 3 ? size - 4 : size;
  const uint8_t* footer = at(v, end - 16, end);
  v.root = load_u64_le(footer + end - 8);
  v.len = load_u64_le(footer + end - 16);
  v.node_end = end - 16;
  if (v.root == kEmptyAddress && !(v.version >= 3 && size == 36)) {
    return Error::invalid_data("sorted-key map has root address 0 in " + std::to_string(size) +
                               " bytes");
  }
  return FstMap(v);
}

std::optional<uint64_t> FstMap::get(std::string_view key) const {
  Result<std::optional<uint64_t>> found = find(key);
  return found.ok() ? *found : std::nullopt;
}

Result<std::optional<uint64_t>> FstMap::find(std::string_view key) const {
  auto damaged = [] { return Error::invalid_data("sorted-key map: damaged node"); };
  Node n;
  if (!decode(view_, view_.root, n)) return damaged();
  uint64_t sum = 0;
  for (char ch : key) {
    const int i = find_input(view_, n, uint8_t(ch));
    if (i < 0) return std::optional<uint64_t>();
    Step s;
    if (!transition(view_, n, uint32_t(i), s)) return damaged();
    sum += s.output;
    if (!decode(view_, s.target, n)) return damaged();
  }
  if (!n.is_final) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sum + n.final_output);
}

namespace {

// Follows `key` from node `n` (reached with outputs `sum`) taking either case of each ASCII
// letter, and appends the value of every key so found; a damaged node ends its branch only.
void find_case_branches(const MapView& v, const Node& n, std::string_view key, uint64_t sum,
                        std::vector<uint64_t>& values, bool& damaged) {
  if (key.empty()) {
    if (n.is_final) values.push_back(sum + n.final_output);
    return;
  }
  const uint8_t c = uint8_t(key[0]);
  uint8_t inputs[2] = {c, c};
  int count = 1;
  if (c >= 'a' && c <= 'z') {
    inputs[1] = uint8_t(c - 32);
    count = 2;
  } else if (c >= 'A' && c <= 'Z') {
    inputs[1] = uint8_t(c + 32);
    count = 2;
  }
  for (int k = 0; k < count; ++k) {
    const int i = find_input(v, n, inputs[k]);
    if (i < 0) continue;
    Step s;
    Node next;
    if (!transition(v, n, uint32_t(i), s) || !decode(v, s.target, next)) {
      damaged = true;
      continue;
    }
    find_case_branches(v, next, key.substr(1), sum + s.output, values, damaged);
  }
}

}  // namespace

Status FstMap::find_ascii_case_variants(std::string_view key, std::vector<uint64_t>& values) const {
  bool damaged = false;
  Node root;
  if (!decode(view_, view_.root, root)) {
    damaged = true;
  } else {
    find_case_branches(view_, root, key, 0, values, damaged);
  }
  if (damaged) return Error::invalid_data("sorted-key map: damaged node");
  return ok_status();
}

FstMap::Stream FstMap::stream() const {
  Stream s;
  s.view_ = view_;
  s.done_ = false;
  return s;
}

bool FstMap::Stream::next() {
  if (done_) return false;
  auto stop = [&](bool damaged) {
    done_ = true;
    failed_ = damaged;
    stack_.clear();
    key_.clear();
    value_ = 0;
    return false;
  };
  // A sound map lists exactly the stored number of keys; more means the node graph is damaged
  // (and could otherwise list an enormous number of paths).
  auto emit = [&](uint64_t value) {
    if (++emitted_ > view_.len) return stop(true);
    value_ = value;
    return true;
  };
  if (!started_) {
    started_ = true;
    Frame root;
    if (!decode(view_, view_.root, root.node)) return stop(true);
    stack_.push_back(root);
    if (root.node.is_final) return emit(root.node.final_output);
  }
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.next >= f.node.ntrans) {
      if (stack_.size() > 1) key_.pop_back();
      stack_.pop_back();
      continue;
    }
    Step s;
    if (!transition(view_, f.node, f.next++, s)) return stop(true);
    // Inputs must rise within a node, or the listing would leave key order.
    if (int(s.input) <= f.last_input) return stop(true);
    f.last_input = s.input;
    Frame child;
    child.sum = f.sum + s.output;
    if (!decode(view_, s.target, child.node)) return stop(true);
    key_.push_back(char(s.input));
    stack_.push_back(child);
    if (child.node.is_final) return emit(child.sum + child.node.final_output);
  }
  return stop(false);
}

Status FstMap::verify_checksum() const {
  if (view_.version < 3) return ok_status();
  const ByteView b = view_.bytes;
  uint32_t stored = load_u32_le(b.data() + b.size() - 4);
  if (crc32c_mask(crc32c(b.first(b.size() - 4))) != stored)
    return Error::invalid_data("sorted-key map checksum mismatch");
  return ok_status();
}

Result<std::vector<std::pair<std::string, uint64_t>>> FstMap::entries() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  Stream s = stream();
  while (s.next()) out.emplace_back(std::string(s.key()), s.value());
  if (s.failed()) {
    return Error::invalid_data("sorted-key map is damaged: listing stopped after " +
                               std::to_string(out.size()) + " entries");
  }
  return out;
}

}  // namespace korvane::index
