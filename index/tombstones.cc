/*
 * Keeps a set of deleted docids in memory and on disk. DocidBitmap splits each docid into a 16-bit
 * key that selects a container and a 16-bit low part; containers stay sorted by key, and each
 * holds its values either as a sorted array or, past 4096 values, as a 1024-word bitmap. serialize
 * writes the Roaring layout named by its cookie, without runs, and deserialize also reads run
 * containers. A tombstone section holds the serialized list at its front, a copy near its end and
 * two 32-byte records last; a reader takes the record with the larger (generation, state) pair,
 * and from it learns where the list lies and its checksum.
 */
#include "index/tombstones.h"

#include <algorithm>
#include <bit>

#include "index/crc32c.h"
#include "index/shard_format.h"

namespace korvane::index {

namespace {
// 4096 values x 2 bytes = 8192 bytes, the size of a bitmap container, so a container switches to a
// bitmap once an array would be larger.
constexpr uint32_t kArrayLimit = 4096;
constexpr size_t kBitmapWords = 1024;
// In the run form, container offsets are stored only when there are at least this many containers.
constexpr size_t kNoOffsetThreshold = 4;

Error cut_short() { return invalid("failed to fill whole buffer"); }

// A bounds-checked reader over the serialised bytes.
struct Reader {
  ByteView b;
  size_t pos = 0;
  // Checking pos first keeps b.size() - pos from wrapping below zero.
  bool has(size_t n) const { return pos <= b.size() && b.size() - pos >= n; }
};
}  // namespace

// Binary search by key, which needs containers_ sorted by key; insert keeps them that way.
DocidBitmap::Container* DocidBitmap::find(uint16_t key) {
  auto it = std::lower_bound(containers_.begin(), containers_.end(), key,
                             [](const Container& c, uint16_t k) { return c.key < k; });
  return it != containers_.end() && it->key == key ? &*it : nullptr;
}

const DocidBitmap::Container* DocidBitmap::find(uint16_t key) const {
  // Reuses the search; nothing is changed through the cast.
  return const_cast<DocidBitmap*>(this)->find(key);
}

// For v = 0x00030005 the container with key 3 is searched for the low part 5, which in bitmap form
// is bit 5 of word 0.
bool DocidBitmap::contains(uint32_t v) const {
  if (containers_.empty()) return false;
  const Container* c = find(uint16_t(v >> 16));
  if (!c) return false;
  uint16_t low = uint16_t(v);
  // A non-empty bitmap marks the bitmap form; otherwise the array holds the values.
  if (!c->bitmap.empty()) return (c->bitmap[low >> 6] >> (low & 63)) & 1;
  return std::binary_search(c->array.begin(), c->array.end(), low);
}

void DocidBitmap::to_bitmap(Container& c) {
  c.bitmap.assign(kBitmapWords, 0);
  for (uint16_t x : c.array) c.bitmap[x >> 6] |= uint64_t(1) << (x & 63);
  c.array.clear();
  // Frees the array's memory, since the array no longer holds anything.
  c.array.shrink_to_fit();
}

// Returns whether v was new. A missing container is inserted at its sorted place. The 4097th value
// in an array turns it into a bitmap, and a bitmap never turns back, since nothing is ever
// removed.
bool DocidBitmap::insert(uint32_t v) {
  uint16_t key = uint16_t(v >> 16), low = uint16_t(v);
  auto it = std::lower_bound(containers_.begin(), containers_.end(), key,
                             [](const Container& c, uint16_t k) { return c.key < k; });
  if (it == containers_.end() || it->key != key) {
    Container c;
    c.key = key;
    it = containers_.insert(it, std::move(c));
  }
  Container& c = *it;
  if (!c.bitmap.empty()) {
    uint64_t& w = c.bitmap[low >> 6];
    uint64_t bit = uint64_t(1) << (low & 63);
    if (w & bit) return false;
    w |= bit;
    ++c.card;
    return true;
  }
  auto pos = std::lower_bound(c.array.begin(), c.array.end(), low);
  if (pos != c.array.end() && *pos == low) return false;
  c.array.insert(pos, low);
  ++c.card;
  if (c.card > kArrayLimit) to_bitmap(c);
  return true;
}

void DocidBitmap::insert_all(const DocidBitmap& other) {
  // Goes through every value of `other` one at a time, in ascending order.
  for (uint32_t v : other.to_vector()) insert(v);
}

uint64_t DocidBitmap::cardinality() const {
  uint64_t n = 0;
  for (const auto& c : containers_) n += c.card;
  return n;
}

// Values come out ascending: containers are in key order, and within a bitmap the words are walked
// in order and each word's bits from the lowest, with `bits &= bits - 1` clearing the bit just
// taken. Word 2 holding bits 0 and 2 gives 128 and then 130.
std::vector<uint32_t> DocidBitmap::to_vector() const {
  std::vector<uint32_t> out;
  out.reserve(size_t(cardinality()));
  for (const auto& c : containers_) {
    uint32_t hi = uint32_t(c.key) << 16;
    if (!c.bitmap.empty()) {
      for (size_t w = 0; w < kBitmapWords; ++w) {
        uint64_t bits = c.bitmap[w];
        while (bits) {
          out.push_back(hi | uint32_t(w * 64 + size_t(std::countr_zero(bits))));
          bits &= bits - 1;
        }
      }
    } else {
      for (uint16_t x : c.array) out.push_back(hi | x);
    }
  }
  return out;
}

// Compares values, so a set kept as an array equals the same set kept as a bitmap.
bool DocidBitmap::operator==(const DocidBitmap& o) const { return to_vector() == o.to_vector(); }

// 8 bytes for the cookie and count, 8 per container for its descriptor and offset, then 2 bytes
// per value or 8192 for a bitmap. One container of three values gives 8 + 8 + 6 = 22.
size_t DocidBitmap::serialized_size() const {
  size_t n = 8 + 8 * containers_.size();
  for (const auto& c : containers_) n += c.card <= kArrayLimit ? 2 * size_t(c.card) : 8192;
  return n;
}

std::string DocidBitmap::serialize() const {
  std::string out;
  out.reserve(serialized_size());
  put_u32_le(out, kRoaringCookieNoRuns);
  put_u32_le(out, uint32_t(containers_.size()));
  for (const auto& c : containers_) {
    put_u16_le(out, c.key);
    // The cardinality is stored minus one, so a full container of 65536 values fits in 16 bits.
    put_u16_le(out, uint16_t(c.card - 1));
  }
  // Offsets count from the start of the list, and the first one begins after the header and the 4
  // + 4 bytes per container of descriptors and offsets.
  uint32_t offset = uint32_t(8 + 8 * containers_.size());
  for (const auto& c : containers_) {
    put_u32_le(out, offset);
    offset += c.card <= kArrayLimit ? 2 * c.card : 8192;
  }
  for (const auto& c : containers_) {
    // The body form is chosen from the count alone, so a container's bytes always match the length
    // counted into the offsets.
    if (c.card <= kArrayLimit) {
      if (!c.bitmap.empty()) {  // a bitmap that shrank cannot happen (no removal), but be exact
        for (size_t w = 0; w < kBitmapWords; ++w)
          for (uint64_t bits = c.bitmap[w]; bits; bits &= bits - 1)
            put_u16_le(out, uint16_t(w * 64 + size_t(std::countr_zero(bits))));
      } else {
        for (uint16_t x : c.array) put_u16_le(out, x);
      }
    } else {
      for (uint64_t w : c.bitmap) put_u64_le(out, w);
    }
  }
  return out;
}

// Accepts two cookies. The cookie without runs is followed by a u32 container count and an offset
// table, which is skipped. The cookie with runs holds the count minus one in its upper 16 bits and
// is followed by one run-flag bit per container, with offsets only from kNoOffsetThreshold
// containers up. Bodies are read one after another rather than through the offsets, and each
// container is checked on its own and kept in the form insert would give it.
Result<DocidBitmap> DocidBitmap::deserialize(ByteView bytes) {
  Reader r{bytes};
  if (!r.has(4)) return cut_short();
  uint32_t cookie = load_u32_le(bytes.data());
  r.pos = 4;
  size_t size;
  bool has_offsets, has_runs;
  if (cookie == kRoaringCookieNoRuns) {
    if (!r.has(4)) return cut_short();
    size = load_u32_le(bytes.data() + r.pos);
    r.pos += 4;
    has_offsets = true;
    has_runs = false;
  } else if ((cookie & 0xFFFF) == kRoaringCookieRuns) {
    size = (cookie >> 16) + 1;
    has_offsets = size >= kNoOffsetThreshold;
    has_runs = true;
  } else {
    return invalid("unknown cookie value");
  }
  const uint8_t* run_flags = nullptr;
  if (has_runs) {
    size_t n = (size + 7) / 8;
    if (!r.has(n)) return cut_short();
    run_flags = bytes.data() + r.pos;
    r.pos += n;
  }
  // Keys are 16 bits, so no list can hold more than 65536 containers.
  if (size > 65536) return invalid("size is greater than supported");
  if (!r.has(4 * size)) return cut_short();
  const uint8_t* desc = bytes.data() + r.pos;
  r.pos += 4 * size;
  if (has_offsets) {
    if (!r.has(4 * size)) return cut_short();
    r.pos += 4 * size;
  }
  DocidBitmap out;
  out.containers_.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint16_t key = load_u16_le(desc + 4 * i);
    uint32_t card = uint32_t(load_u16_le(desc + 4 * i + 2)) + 1;
    // Strictly ascending keys also rule out a key given twice.
    if (!out.containers_.empty() && out.containers_.back().key >= key)
      return invalid("container keys are not in ascending order");
    Container c;
    c.key = key;
    bool is_run = run_flags && (run_flags[i / 8] >> (i % 8)) & 1;
    // A run container holds a run count, then (start, length) pairs, each run covering start to
    // start + length inclusive: (10, 2) sets 10, 11 and 12. Its descriptor's cardinality is not
    // used; the count comes from the bits that end up set.
    if (is_run) {
      if (!r.has(2)) return cut_short();
      uint16_t runs = load_u16_le(bytes.data() + r.pos);
      r.pos += 2;
      if (!r.has(4 * size_t(runs))) return cut_short();
      c.bitmap.assign(kBitmapWords, 0);
      for (size_t k = 0; k < runs; ++k) {
        uint32_t start = load_u16_le(bytes.data() + r.pos + 4 * k);
        uint32_t len = load_u16_le(bytes.data() + r.pos + 4 * k + 2);
        // Rejects a run that goes past 65535, which the bitmap could not hold.
        if (start + len > 0xFFFF) return invalid("run container value overflows its container");
        for (uint32_t x = start; x <= start + len; ++x) c.bitmap[x >> 6] |= uint64_t(1) << (x & 63);
      }
      r.pos += 4 * size_t(runs);
      uint32_t n = 0;
      for (uint64_t w : c.bitmap) n += uint32_t(std::popcount(w));
      c.card = n;
      if (n <= kArrayLimit) {  // keep the in-memory form canonical
        for (size_t w = 0; w < kBitmapWords; ++w)
          for (uint64_t bits = c.bitmap[w]; bits; bits &= bits - 1)
            c.array.push_back(uint16_t(w * 64 + size_t(std::countr_zero(bits))));
        c.bitmap.clear();
      }
    } else if (card <= kArrayLimit) {
      if (!r.has(2 * size_t(card))) return cut_short();
      c.array.resize(card);
      for (uint32_t k = 0; k < card; ++k) {
        c.array[k] = load_u16_le(bytes.data() + r.pos + 2 * k);
        // Array values must be strictly ascending, which also rules out repeats.
        if (k > 0 && c.array[k] <= c.array[k - 1])
          return invalid("array container values are not strictly ascending at index " +
                         std::to_string(k));
      }
      r.pos += 2 * size_t(card);
      c.card = card;
    } else {
      if (!r.has(8 * kBitmapWords)) return cut_short();
      c.bitmap.resize(kBitmapWords);
      uint32_t n = 0;
      for (size_t w = 0; w < kBitmapWords; ++w) {
        c.bitmap[w] = load_u64_le(bytes.data() + r.pos + 8 * w);
        n += uint32_t(std::popcount(c.bitmap[w]));
      }
      r.pos += 8 * kBitmapWords;
      // A bitmap body must have exactly as many bits set as its descriptor states.
      if (n != card)
        return invalid("Expected a cardinality of " + std::to_string(card) + " but got " +
                       std::to_string(n));
      c.card = card;
    }
    // Only a run container with no runs can come out empty; it is dropped so that no container
    // kept in memory is empty.
    if (c.card == 0) continue;
    out.containers_.push_back(std::move(c));
  }
  return out;
}

// The largest list that doc_count docids can need: each full group of 65536 as a bitmap, and the
// remainder as an array of at most 8192 bytes. For 70000 documents that is one full container and
// 4464 left over, giving 8 + 16 + 8192 + 8192 = 16408 bytes.
size_t max_serialized_size(uint64_t doc_count) {
  uint64_t full = doc_count / 65536, rest = doc_count % 65536;
  uint64_t containers = full + (rest ? 1 : 0);
  uint64_t n = 8 + 8 * containers + 8192 * full;
  if (rest) n += std::min<uint64_t>(2 * rest, 8192);
  return size_t(n);
}

// Lays out a 32-byte record: the magic in bytes 0 to 7, then generation, state, list length and
// list checksum as u32s from byte 8, bytes 24 to 27 zero, and a masked CRC-32C of the first 28
// bytes at byte 28.
std::string encode_tomb_record(const TombRecord& r) {
  std::string out(kTombRecordSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy(kTombRecordMagic.begin(), kTombRecordMagic.end(), out.begin());
  store_u32_le(p + 8, r.gen);
  store_u32_le(p + 12, uint32_t(r.state));
  store_u32_le(p + 16, r.len);
  store_u32_le(p + 20, r.crc);
  store_u32_le(p + 28, crc32c_mask(crc32c(ByteView(p, 28))));
  return out;
}

namespace {

// The record in `b` (32 bytes), when it reads whole and names a list that fits the section.
std::optional<TombRecord> decode_tomb_record(const uint8_t* b, uint64_t section_size) {
  if (std::string_view(reinterpret_cast<const char*>(b), 8) != kTombRecordMagic)
    return std::nullopt;
  if (load_u32_le(b + 28) != crc32c_mask(crc32c(ByteView(b, 28)))) return std::nullopt;
  TombRecord r;
  r.gen = load_u32_le(b + 8);
  const uint32_t state = load_u32_le(b + 12);
  if (state != uint32_t(TombState::kPending) && state != uint32_t(TombState::kComplete))
    return std::nullopt;
  r.state = TombState(state);
  r.len = load_u32_le(b + 16);
  r.crc = load_u32_le(b + 20);
  // 8 bytes is the shortest list, a cookie and a zero count; any list must also leave room for its
  // copy in the section.
  if (r.len < 8 || !tomb_copy_fits(r.len, section_size)) return std::nullopt;
  return r;
}

}  // namespace

namespace {

// As choose_tombstone_list, leaving out the record in slot `skip` (-1: none).
TombChoice choose_skipping(ByteView records, uint64_t section_size, int skip) {
  TombChoice c;
  // Without a readable record, the length is the whole section.
  c.len = section_size;
  if (records.size() != kTombRecordsSize || section_size < 2 * kTombRecordsSize) return c;
  for (int slot = 0; slot < 2; ++slot) {
    if (slot == skip) continue;
    std::optional<TombRecord> r =
        decode_tomb_record(records.data() + kTombRecordSize * slot, section_size);
    if (!r) continue;
    if (c.record && std::pair(r->gen, uint32_t(r->state)) <=
                        std::pair(c.record->gen, uint32_t(c.record->state)))
      continue;
    c.record = r;
    c.slot = slot;
  }
  if (c.record) {
    c.len = c.record->len;
    c.at = c.record->state == TombState::kComplete ? 0 : tomb_copy_at(c.len, section_size);
  }
  return c;
}

}  // namespace

TombChoice choose_tombstone_list(ByteView records, uint64_t section_size) {
  return choose_skipping(records, section_size, -1);
}

Result<DocidBitmap> decode_tombstone_list(const TombChoice& choice, ByteView list) {
  // Without a record there is no checksum to check, and the list is read as it stands.
  if (!choice.record) return DocidBitmap::deserialize(list);
  // With a record, the list must have exactly the length the record names and match its CRC-32C.
  if (list.size() != choice.len || crc32c(list) != choice.record->crc) {
    return invalid(choice.record->state == TombState::kComplete
                       ? "the list does not match its checksum"
                       : "the list and its copy do not match their checksum");
  }
  return DocidBitmap::deserialize(list);
}

Result<DocidBitmap> read_tombstone_section(ByteView section, TombChoice* out) {
  TombChoice c;
  // A section shorter than the records can hold none, so it is read whole.
  if (section.size() >= kTombRecordsSize)
    c = choose_tombstone_list(section.last(kTombRecordsSize), section.size());
  else
    c.len = section.size();
  Result<DocidBitmap> set = decode_tombstone_list(c, section.subspan(size_t(c.at), size_t(c.len)));
  // A pending record may reach the disk before the copy it names (a power cut between the two
  // writes, before their sync): the rewrite then never got further, and the other record, when
  // complete, still names the front.
  if (!set.ok() && c.record && c.record->state == TombState::kPending) {
    TombChoice older = choose_skipping(section.last(kTombRecordsSize), section.size(), c.slot);
    if (older.record && older.record->state == TombState::kComplete) {
      Result<DocidBitmap> old_set =
          decode_tombstone_list(older, section.subspan(size_t(older.at), size_t(older.len)));
      if (old_set.ok()) {
        if (out) *out = older;
        return old_set;
      }
    }
  }
  // `out` reports the record and place the returned set was read from.
  if (out) *out = c;
  return set;
}

// An empty set in a section of `size` bytes.
std::string initial_tombstone_section(size_t size) { return tombstone_section_of({}, size); }

// Writes the list at the front and, when a copy fits, the copy at tomb_copy_at and a complete
// generation-1 record in the last slot, leaving the first slot zero. For an empty set in 65536
// bytes, the list takes bytes 0 to 7, the copy 65464 to 65471 and the record the last 32 bytes.
// When no copy fits, only the front list is written and no record, so a reader finds none.
std::string tombstone_section_of(const DocidBitmap& set, size_t size) {
  std::string sec(size, '\0');
  const std::string list = set.serialize();
  std::copy(list.begin(), list.end(), sec.begin());
  if (!tomb_copy_fits(list.size(), size)) return sec;
  std::copy(list.begin(), list.end(), sec.begin() + ptrdiff_t(tomb_copy_at(list.size(), size)));
  TombRecord r{1, TombState::kComplete, uint32_t(list.size()), crc32c(as_bytes(list))};
  const std::string rec = encode_tomb_record(r);
  std::copy(rec.begin(), rec.end(), sec.end() - ptrdiff_t(kTombRecordSize));
  return sec;
}

}  // namespace korvane::index
