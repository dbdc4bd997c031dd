// Writing and opening vector segment files, in their three versions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/file_util.h"
#include "core/quoting.h"
#include "embed/checksum_footer.h"
#include "embed/tomb_side.h"
#include "embed/vec_index.h"
#include "embed/vec_segment_writer.h"
#include "index/crc32c.h"

namespace korvane::embed {
namespace {

// The first eight bytes of a segment are one of these magics; open_file picks the reader by them,
// and create_segment writes only the second or the third.
constexpr char kMagic1[] = "VRVEC001";
constexpr char kMagic2[] = "VRVEC002";
constexpr char kMagic3[] = "VRVEC003";
// Fixed header size: the magic at 0, dim as u32 at 8, row count as u32 at 12, deleted count as u32
// at 16, and metadata list length as u64 at 20.
constexpr uint64_t kHeader = 28;

// x + y, or nothing on overflow.
std::optional<uint64_t> add(uint64_t x, uint64_t y) {
  uint64_t r;
  if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
  return r;
}
// x × y, or nothing on overflow; the open paths chain these so that a huge header field gives an
// error rather than a wrapped offset.
std::optional<uint64_t> mul(uint64_t x, uint64_t y) {
  uint64_t r;
  if (__builtin_mul_overflow(x, y, &r)) return std::nullopt;
  return r;
}
// Rounds up to a multiple of 8 and passes an empty input through: 78 becomes 80, and a value
// within 7 of the top of uint64 becomes nothing.
std::optional<uint64_t> align8(std::optional<uint64_t> x) {
  if (!x) return std::nullopt;
  auto r = add(*x, 7);
  if (!r) return std::nullopt;
  return *r & ~uint64_t(7);
}

Error corrupt(const std::string& path) {
  return Error::invalid_data(path + ": corrupt .vrvec file");
}
Error out_of_bounds() { return Error::invalid_data("vrvec: mapped block out of bounds"); }

// Accepts only well-formed UTF-8. A lead byte picks a length of 2 to 4, and each continuation byte
// must be 10xxxxxx. The decoded code point must not be overlong, a surrogate or above 0x10FFFF.
// For example, C0 80 decodes to 0 with length 2, which is overlong and refused.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit in what remains of the string.
    if (s.size() - i < len) return false;
    for (size_t j = 1; j < len; ++j) {
      unsigned char d = s[i + j];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The metadata list; nothing when it does not decode. Bytes after the last record are allowed.
std::optional<std::vector<VecRowMeta>> decode_metas(ByteView b) {
  // Layout: a u64 count, then for each record a 16-byte hash, then repo and path each as a u64
  // length plus bytes, then u32 start and end.
  if (b.size() < 8) return std::nullopt;
  uint64_t n = load_u64_le(b.data());
  size_t pos = 8;
  // The smallest record, with both strings empty, is 40 bytes.
  constexpr uint64_t kMinRecord = 16 + 8 + 8 + 4 + 4;
  std::vector<VecRowMeta> out;
  // The reservation is capped by how many records the bytes could hold, so a forged count such as
  // 2^60 allocates nothing large before the loop fails.
  out.reserve(std::min<uint64_t>(n, (b.size() - pos) / kMinRecord));
  auto get_str = [&](std::string& s) {
    if (b.size() - pos < 8) return false;
    uint64_t len = load_u64_le(b.data() + pos);
    pos += 8;
    // The length is compared against the remaining bytes instead of being added to pos, so a huge
    // length cannot wrap.
    if (len > b.size() - pos) return false;
    s.assign(reinterpret_cast<const char*>(b.data() + pos), size_t(len));
    pos += size_t(len);
    return valid_utf8(s);
  };
  for (uint64_t i = 0; i < n; ++i) {
    VecRowMeta m;
    if (b.size() - pos < 16) return std::nullopt;
    std::memcpy(m.hash.data(), b.data() + pos, 16);
    pos += 16;
    if (!get_str(m.repo) || !get_str(m.path)) return std::nullopt;
    if (b.size() - pos < 8) return std::nullopt;
    m.start = load_u32_le(b.data() + pos);
    m.end = load_u32_le(b.data() + pos + 4);
    pos += 8;
    out.push_back(std::move(m));
  }
  return out;
}

// Reads exactly n bytes at offset 0; false on an error or a short file.
bool read_prefix(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // pread at the running offset leaves the descriptor's file position untouched; a zero return
    // is end of file, so a file shorter than n fails.
    ssize_t r = ::pread(fd, buf + done, n - done, off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

// Closes the descriptor when it leaves scope, so every return in open_file releases it; mappings
// made from it stay valid after the close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string tmp_path_of(const std::string& path) {
  std::filesystem::path p(path);
  // Swaps the last extension, so m.vrvec becomes m.vrvec.tmp in the same directory and the later
  // rename stays within one file system.
  p.replace_extension("vrvec.tmp");
  return p.string();
}

}  // namespace

// Reads a segment's metadata list and tombstone lists once the blocks are known.
struct VecIndexReader {
  // Shared tail of all three readers. It decodes the metadata list at offset 28 and checks its
  // count against the header. It then reads the tombstone section at tomb_at, a u64 length
  // followed by an encoded u32 list, and merges in the side file. length comes from
  // checked_sections_length, and the tombstone end is checked against it.
  static Status finish(VecIndex& ix, ByteView file, uint64_t meta_len, uint64_t tomb_at,
                       uint32_t n_rows, uint32_t n_deleted, uint64_t length) {
    const std::string& path = ix.path_;
    auto meta_end = add(kHeader, meta_len);
    if (!meta_end || *meta_end > file.size()) return corrupt(path);
    auto metas = decode_metas(file.subspan(kHeader, size_t(meta_len)));
    if (!metas) return corrupt(path);
    if (metas->size() != n_rows) return Error::invalid_data("meta count != n_rows");
    ix.metas_ = std::move(*metas);
    auto len_end = add(tomb_at, 8);
    if (!len_end || *len_end > file.size()) return corrupt(path);
    uint64_t tomb_len = load_u64_le(file.data() + tomb_at);
    auto tomb_end = add(*len_end, tomb_len);
    if (!tomb_end || *tomb_end > file.size()) return corrupt(path);
    auto stored = index::decode_u32_list(file.subspan(size_t(*len_end), size_t(tomb_len)));
    if (!stored) return corrupt(path);
    // Duplicates collapse here, so the header count is compared with distinct ids: a stored list
    // {1, 1} with n_deleted 2 fails.
    std::set<uint32_t> set(stored->begin(), stored->end());
    if (set.size() != n_deleted) {
      return Error::invalid_data("n_deleted header != tombstone count");
    }
    // Ids past the last row name nothing; kept, they would count as deleted rows.
    set.erase(set.lower_bound(n_rows), set.end());
    // This is checked before the side file is read, so trailing bytes are reported even when the
    // side file is also damaged.
    KORVANE_TRY_STATUS(check_sections_end(*tomb_end, length, path, ".vrvec"));
    // Side-file ids are merged only after the header count check, so they never count toward
    // n_deleted; ids at or past n_rows are dropped here too.
    KORVANE_ASSIGN_OR_RETURN(std::vector<uint32_t> side, index::read_tomb_side(path));
    for (uint32_t id : side) {
      if (id < n_rows) set.insert(id);
    }
    ix.tombstones_ = std::move(set);
    return ok_status();
  }

  // Version 1 has no padding after the metadata list. The floats start at 28 + meta_len, followed
  // by n × ceil(dim/8) sign bytes and then the tombstones. The whole file is read, and both blocks
  // are copied into owned vectors.
  static Result<VecIndex> open_v1(const std::string& path) {
    auto data = read_file(path);
    if (!data.ok()) return std::move(data).error().context("read " + path);
    ByteView b = as_bytes(*data);
    KORVANE_ASSIGN_OR_RETURN(const uint64_t length, checked_sections_length(b, path, ".vrvec"));
    if (b.size() < 8) return corrupt(path);
    if (std::memcmp(b.data(), kMagic1, 8) != 0) return Error::invalid_data("bad .vrvec magic");
    if (b.size() < 20) return corrupt(path);
    uint32_t dim = load_u32_le(b.data() + 8);
    if (dim == 0) return Error::invalid_input("dim must be > 0");
    if (b.size() < kHeader) return corrupt(path);
    uint32_t n = load_u32_le(b.data() + 12);
    uint32_t n_del = load_u32_le(b.data() + 16);
    uint64_t meta_len = load_u64_le(b.data() + 20);
    VecIndex ix;
    ix.path_ = path;
    ix.dim_ = dim;
    ix.storage_ = VecIndex::Storage::kInMemory;
    // Sign bytes per row: dim 10 gives 2.
    uint64_t s = (uint64_t(dim) + 7) / 8;
    auto floats_at = add(kHeader, meta_len);
    // n and dim are both below 2^32, so their product fits in uint64 and value() cannot fail; only
    // the × 4 can overflow.
    auto float_bytes = mul(mul(n, dim).value(), 4);
    auto signs_at = floats_at && float_bytes ? add(*floats_at, *float_bytes) : std::nullopt;
    auto sign_len = mul(n, s);
    auto tomb_at = signs_at && sign_len ? add(*signs_at, *sign_len) : std::nullopt;
    auto meta_end = add(kHeader, meta_len);
    if (!meta_end || *meta_end > b.size()) return corrupt(path);
    // Keeping tomb_at within the file bounds both the floats and the signs before they are copied.
    if (!tomb_at || *tomb_at > b.size()) return corrupt(path);
    ix.owned_floats_.resize(size_t(*float_bytes / 4));
    // memcpy into a float vector avoids reading floats at an unaligned offset of the byte buffer.
    std::memcpy(ix.owned_floats_.data(), b.data() + *floats_at, size_t(*float_bytes));
    ix.owned_signs_.assign(b.data() + *signs_at, b.data() + *tomb_at);
    ix.floats_ = ix.owned_floats_.data();
    ix.float_count_ = ix.owned_floats_.size();
    ix.signs_ = ix.owned_signs_.data();
    ix.sign_len_ = ix.owned_signs_.size();
    KORVANE_TRY_STATUS(finish(ix, b, meta_len, *tomb_at, n, n_del, length));
    return ix;
  }

  // Versions 2 and 3 align the vector block to 8 after the metadata list. Version 3 holds n float
  // scales, then n × dim int8 codes, padding to 8, then the signs. Version 2 holds n × dim floats,
  // then the signs. In both, the tombstones follow the signs.
  static Result<VecIndex> open_mapped(const std::string& path, int fd, bool int8) {
    // The footer is checked first, so that damage anywhere is reported as such.
    auto whole = FileMapping::map(fd);
    if (!whole.ok()) return std::move(whole).error().context("map " + path);
    KORVANE_ASSIGN_OR_RETURN(
        const uint64_t length,
        checked_sections_length(ByteView((*whole)->data(), (*whole)->size()), path, ".vrvec"));
    // The header is read through the descriptor, so a file shorter than 28 bytes is reported as
    // truncated.
    uint8_t h[kHeader];
    if (!read_prefix(fd, h, kHeader)) {
      return Error::invalid_data(path + ": truncated .vrvec");
    }
    uint32_t dim = load_u32_le(h + 8);
    if (dim == 0) return Error::invalid_input("dim must be > 0");
    uint32_t n = load_u32_le(h + 12);
    uint32_t n_del = load_u32_le(h + 16);
    uint64_t meta_len = load_u64_le(h + 20);
    uint64_t s = (uint64_t(dim) + 7) / 8;
    VecIndex ix;
    ix.path_ = path;
    ix.dim_ = dim;
    auto a = align8(add(kHeader, meta_len));
    auto sign_len = mul(n, s);
    uint64_t tomb_at = 0;
    if (int8) {
      ix.map_ = std::move(*whole);
      // n and dim are below 2^32, so these products fit in uint64 unchecked.
      std::optional<uint64_t> codes = a ? add(*a, uint64_t(n) * 4) : std::nullopt;
      std::optional<uint64_t> e = codes ? add(*codes, uint64_t(n) * dim) : std::nullopt;
      std::optional<uint64_t> hh = align8(e);
      std::optional<uint64_t> g = hh && sign_len ? add(*hh, *sign_len) : std::nullopt;
      // A single check of the signs' end also covers the scales and codes before them. For one row
      // of dim 3 with meta_len 50: a = 80, codes at 84, e = 87, signs at 88, tombstones at 89.
      if (!g || *g > ix.map_->size()) return out_of_bounds().context("map " + path);
      ix.storage_ = VecIndex::Storage::kMappedI8;
      // a is a multiple of 8 and a mapping starts on a page boundary, so the scale floats are
      // 4-aligned.
      ix.scales_ = reinterpret_cast<const float*>(ix.map_->data() + *a);
      ix.codes_ = reinterpret_cast<const int8_t*>(ix.map_->data() + *codes);
      ix.signs_ = ix.map_->data() + *hh;
      ix.sign_len_ = size_t(*sign_len);
      tomb_at = *g;
    } else {
      auto fcount = mul(n, dim);
      auto fbytes = fcount ? mul(*fcount, 4) : std::nullopt;
      auto signs_at = a && fbytes ? add(*a, *fbytes) : std::nullopt;
      if (!a || !fcount || !signs_at || !sign_len) {
        return out_of_bounds().context("map " + path);
      }
      // MappedVectors maps the file again and checks the float and sign ranges and the alignment
      // itself, so only overflow is checked here.
      auto mv = MappedVectors::map(fd, *a, *fcount, *signs_at, *sign_len);
      if (!mv.ok()) return std::move(mv).error().context("map " + path);
      ix.map_ = mv->mapping();
      ix.storage_ = VecIndex::Storage::kMappedF32;
      ix.floats_ = mv->floats();
      ix.float_count_ = mv->float_count();
      ix.signs_ = mv->signs().data();
      ix.sign_len_ = mv->signs().size();
      // This sum cannot overflow, because MappedVectors checked signs_at + sign_len against the
      // mapping size.
      tomb_at = *signs_at + *sign_len;
    }
    KORVANE_TRY_STATUS(
        finish(ix, ByteView(ix.map_->data(), ix.map_->size()), meta_len, tomb_at, n, n_del, length));
    return ix;
  }
};

// Maps the whole file read-only; the mapping lives as long as the last shared_ptr to it.
Result<std::shared_ptr<FileMapping>> FileMapping::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno("stat", errno);
  uint64_t size = uint64_t(st.st_size);
  if (size > uint64_t(PTRDIFF_MAX)) {
    return Error::invalid_data("memory map length overflows isize");
  }
  // mmap refuses a zero length, so an empty file maps one byte while size_ stays 0; mapped_ keeps
  // the length that munmap needs.
  size_t len = size == 0 ? 1 : size_t(size);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::from_errno("mmap", errno);
  std::shared_ptr<FileMapping> m(new FileMapping());
  m->data_ = static_cast<uint8_t*>(p);
  m->size_ = size_t(size);
  m->mapped_ = len;
  return m;
}

FileMapping::~FileMapping() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

// Fails when either block overflows or ends past the file, or when the floats would start off a
// 4-byte boundary.
Result<MappedVectors> MappedVectors::map(int fd, uint64_t float_offset, uint64_t float_count,
                                         uint64_t sign_offset, uint64_t sign_len) {
  KORVANE_ASSIGN_OR_RETURN(auto m, FileMapping::map(fd));
  auto fbytes = mul(float_count, 4);
  auto fend = fbytes ? add(float_offset, *fbytes) : std::nullopt;
  auto send = add(sign_offset, sign_len);
  if (!fend || !send || *fend > m->size() || *send > m->size() ||
      (reinterpret_cast<uintptr_t>(m->data()) + float_offset) % 4 != 0) {
    return out_of_bounds();
  }
  MappedVectors mv;
  mv.map_ = std::move(m);
  mv.float_offset_ = float_offset;
  mv.float_count_ = float_count;
  mv.sign_offset_ = sign_offset;
  mv.sign_len_ = sign_len;
  return mv;
}

const float* MappedVectors::floats() const {
  return reinterpret_cast<const float*>(map_->data() + float_offset_);
}

// Packs one bit per component: bit j of byte i/8 is set when v[i + j] >= 0, so NaN gives 0 and
// -0.0 gives 1. out must hold (n + 7) / 8 bytes, and each byte is written in full. With dim 10,
// nine values of -1 and a last 0, the bytes are 0x00 and 0x02.
void sign_bits(std::span<const float> v, uint8_t* out) {
  const size_t n = v.size();
  size_t i = 0;
#if defined(__SSE2__)
  // An ordered >= comparison: false for NaN, true for -0.0; lane j gives bit j.
  const __m128 zero = _mm_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    int lo = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(v.data() + i), zero));
    int hi = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(v.data() + i + 4), zero));
    out[i / 8] = uint8_t(lo | (hi << 4));
  }
#endif
  // Handles the tail, or all of v without SSE2; a partial last byte keeps its high bits clear.
  for (; i < n; i += 8) {
    uint8_t byte = 0;
    for (size_t j = 0; j < 8 && i + j < n; ++j) byte |= uint8_t(v[i + j] >= 0.0f ? 1u << j : 0u);
    out[i / 8] = byte;
  }
}

namespace {

// Returns the largest finite magnitude. NaN and infinities are skipped, so an empty row, or one of
// only non-finite values, gives 0.
float max_abs_finite(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    if (std::isfinite(x)) m = std::max(m, std::fabs(x));
  }
  return m;
}

// The scale quantise_row gives the row.
float row_scale(std::span<const float> v) {
  float m = max_abs_finite(v);
  return m == 0.0f ? 0.0f : m / 127.0f;
}

}  // namespace

// Codes each component as round(x × 127 / m), where m is the largest finite magnitude, so the
// largest component becomes ±127. It returns the scale m / 127, and code × scale approximates x.
// For {2, -1, 0.5}: m = 2, the products are 127, -63.5 and 31.75, and the codes are 127, -64 and
// 32.
float quantise_row(std::span<const float> v, int8_t* codes) {
  float m = max_abs_finite(v);
  if (m == 0.0f) {
    std::memset(codes, 0, v.size());
    return 0.0f;
  }
  float inv = 127.0f / m;
  float scale = m / 127.0f;
  // Clamping before rounding gives the same codes as rounding first, and keeps the value in
  // int range: the rounding, halves away from zero, is then done on the truncated integer and
  // the exact remainder, without a call per component.
  for (size_t i = 0; i < v.size(); ++i) {
    const float x = v[i];
    float y = x * inv;
    y = y != y ? 0.0f : y;  // 0 × inf, when a subnormal maximum overflows inv
    y = std::min(127.0f, std::max(-127.0f, y));
    // y lies within ±127 here, so the conversion is defined; it truncates toward zero, and rest
    // keeps the sign of y.
    int t = int(y);
    const float rest = y - float(t);
    t += int(rest >= 0.5f) - int(rest <= -0.5f);
    // Infinities were clamped above, but their code is forced to 0, as for NaN.
    codes[i] = std::isfinite(x) ? int8_t(t) : int8_t(0);
  }
  return scale;
}

// Writes a version-3 segment, or version 2 when KORVANE_VEC_F32 is set, with no tombstones, into a
// temporary file that is then renamed over path. Entries of stored whose codes and signs match the
// row's shape are copied instead of re-encoding the floats. Row dimensions are all checked before
// the side file is removed or any file is created.
Status VecIndex::create_segment(const std::string& path, size_t dim,
                                std::vector<std::pair<VecRowMeta, std::vector<float>>> rows,
                                std::vector<std::optional<StoredRow>> stored) {
  if (dim == 0) return Error::invalid_input("dim must be > 0");
  if (dim > UINT32_MAX || rows.size() > UINT32_MAX) {
    return Error::invalid_input("vector segment too large: " + std::to_string(rows.size()) +
                                " rows of dim " + std::to_string(dim));
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return Error(ec.message(), ErrorKind::kIo, ec.value()).context("create vec dir " + parent);
    }
  }
  // Presence alone selects version 2; an empty value counts.
  const bool f32 = std::getenv("KORVANE_VEC_F32") != nullptr;
  const uint32_t n = uint32_t(rows.size());
  const size_t s = (dim + 7) / 8;
  for (const auto& [meta, vec] : rows) {
    if (vec.size() != dim) {
      return Error::invalid_input("row " + debug_quote(meta.path) + " has dim " +
                                  std::to_string(vec.size()) + ", expected " + std::to_string(dim));
    }
  }
  std::string metas;
  put_u64_le(metas, n);
  for (const auto& r : rows) put_row_meta(metas, r.first);
  std::string head;
  head.append(f32 ? kMagic2 : kMagic3, 8);
  put_u32_le(head, uint32_t(dim));
  put_u32_le(head, n);
  // n_deleted is 0, matching the empty tombstone section written at the end.
  put_u32_le(head, 0);
  put_u64_le(head, metas.size());
  head += metas;
  // Frees the metadata copy, which has already been appended to head.
  std::string().swap(metas);
  // Pads to 8 so the vector block starts aligned, as the version 2 and 3 readers expect.
  head.resize((head.size() + 7) & ~size_t(7), '\0');

  // A side file left under this name belongs to a segment that is gone; it goes before the new
  // segment appears, so no reader ever sees the new rows retired by it.
  if (::unlink(index::tomb_side_path(path).c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return Error::from_errno("remove " + index::tomb_side_path(path), e);
  }
  std::string tmp = tmp_path_of(path);
  // O_TRUNC discards any temporary file left by an earlier failed write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("create " + tmp, errno);

  // The file is written as it is encoded, through a small buffer, and each row's floats are
  // released once encoded: the rows and an image of the segment are never both in memory.
  std::string buf;
  uint64_t written = 0;
  uint32_t crc = 0;  // of every byte drained, for the checksum footer
  int write_err = 0;
  bool short_write = false;
  // Writes out buf after folding it into the running checksum. Once a failure occurs, later drains
  // skip writing but still count bytes, and the error is reported after everything has been
  // queued.
  auto drain = [&]() {
    crc = korvane::index::crc32c_extend(crc, as_bytes(buf));
    size_t done = 0;
    while (done < buf.size() && write_err == 0 && !short_write) {
      ssize_t w = ::write(fd, buf.data() + done, buf.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) write_err = errno;
      if (w == 0) short_write = true;
      if (w > 0) done += size_t(w);
    }
    written += buf.size();
    buf.clear();
  };
  auto put = [&](const void* data, size_t len) {
    buf.append(static_cast<const char*>(data), len);
    // Flushes once 1 MiB is buffered.
    if (buf.size() >= (size_t(1) << 20)) drain();
  };
  put(head.data(), head.size());
  // Sign bits come after all vector data, so they are gathered here for every row and written
  // last.
  std::vector<uint8_t> signs(size_t(n) * s);
  if (f32) {
    // Each float's bit pattern is stored little-endian, whatever the host byte order.
    std::string row_bytes(dim * 4, '\0');
    for (uint32_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < dim; ++j) {
        uint32_t bits;
        std::memcpy(&bits, &rows[i].second[j], 4);
        store_u32_le(reinterpret_cast<uint8_t*>(row_bytes.data()) + j * 4, bits);
      }
      put(row_bytes.data(), row_bytes.size());
      sign_bits(rows[i].second, signs.data() + size_t(i) * s);
      // Swapping with an empty vector frees the row's floats, which clear() alone would not.
      std::vector<float>().swap(rows[i].second);
    }
  } else {
    // The scales precede the codes in the file: one pass for them, one for the codes.
    auto kept = [&](uint32_t i) -> const StoredRow* {
      if (i >= stored.size() || !stored[i] || stored[i]->codes.size() != dim ||
          stored[i]->signs.size() != s) {
        return nullptr;
      }
      return &*stored[i];
    };
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t le[4];
      uint32_t bits;
      // row_scale gives the same scale quantise_row returns in the second pass, so each scale
      // matches its codes.
      float scale = kept(i) ? kept(i)->scale : row_scale(rows[i].second);
      std::memcpy(&bits, &scale, 4);
      store_u32_le(le, bits);
      put(le, 4);
    }
    std::vector<int8_t> codes(dim);
    for (uint32_t i = 0; i < n; ++i) {
      if (const StoredRow* k = kept(i)) {
        put(k->codes.data(), dim);
        std::memcpy(signs.data() + size_t(i) * s, k->signs.data(), s);
        stored[i].reset();
      } else {
        quantise_row(rows[i].second, codes.data());
        put(codes.data(), dim);
        sign_bits(rows[i].second, signs.data() + size_t(i) * s);
      }
      std::vector<float>().swap(rows[i].second);
    }
    static const char kZeros[8] = {};
    // This is the current file offset; the codes are padded to 8 so the signs start aligned, so an
    // offset of 87 gets one zero byte.
    uint64_t at = written + buf.size();
    put(kZeros, ((at + 7) & ~uint64_t(7)) - at);
  }
  rows.clear();
  put(signs.data(), signs.size());
  std::string tail;
  // The tombstone section is a u64 length of 8 followed by an encoded list whose u64 count is 0.
  put_u64_le(tail, 8);
  put_u64_le(tail, 0);
  put(tail.data(), tail.size());
  drain();
  // The footer covers every byte drained before it.
  buf = checksum_footer(crc);
  drain();
  // On any write failure the temporary file is removed and path is left as it was.
  if (write_err != 0 || short_write) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return (short_write ? Error("failed to write whole buffer", ErrorKind::kIo)
                        : Error(std::strerror(write_err), ErrorKind::kIo, write_err))
        .context("writing " + tmp);
  }
  (void)::fsync(fd);
  ::close(fd);
  // rename replaces path in one step, so a reader sees either the old file or the complete new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::from_errno("rename to " + path, errno);
  }
  return ok_status();
}

// Dispatches on the first eight bytes; a shorter file, including an empty one, is reported as
// truncated. Version 1 is reread by path, and f closes the descriptor on every return.
Result<VecIndex> VecIndex::open_file(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error::from_errno("open " + path, errno);
  uint8_t magic[8];
  if (!read_prefix(f.fd, magic, 8)) return Error::invalid_data(path + ": truncated .vrvec");
  if (std::memcmp(magic, kMagic3, 8) == 0) return VecIndexReader::open_mapped(path, f.fd, true);
  if (std::memcmp(magic, kMagic2, 8) == 0) return VecIndexReader::open_mapped(path, f.fd, false);
  if (std::memcmp(magic, kMagic1, 8) == 0) return VecIndexReader::open_v1(path);
  return Error::invalid_data(path + ": bad .vrvec magic");
}

}  // namespace korvane::embed
