/*
 * Builds and reads BM25 keyword segments. create_path counts the terms of each row's two texts in
 * parallel. Bm25Builder turns those per-row counts into per-term posting lists of row gaps, and
 * finish writes one image: a header, a term dictionary mapping each term to its list's offset, the
 * postings, per-row lengths, a tombstone block and a checksum footer. When held lists outgrow a
 * byte budget they are spilled as sorted runs to a scratch file, and finish_merged k-way merges
 * those runs with what is still held. Both write paths fill a temporary file that is then renamed
 * over the target. open_path maps a finished file, bounds-checks each section and loads
 * tombstones, after which doc_freq, score_into_excluding and rows_tf read the mapping.
 */
#include "embed/bm25_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <queue>

#include "core/parallel.h"
#include "embed/checksum_footer.h"
#include "embed/tomb_side.h"
#include "index/crc32c.h"

namespace korvane::embed {
namespace {

// Only its eight characters are written and compared, never the terminating NUL.
constexpr char kMagic[] = "VRBM25 1";

// Returns nothing on overflow, so section ends computed from file data cannot wrap; add(32,
// UINT64_MAX) is empty.
std::optional<uint64_t> add(uint64_t x, uint64_t y) {
  uint64_t r;
  if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
  return r;
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried, and a
// zero-byte write becomes an I/O error instead of an endless loop.
Status write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w == 0 ? 0 : errno;
      return e == 0 ? Error("failed to write whole buffer", ErrorKind::kIo)
                    : Error(std::strerror(e), ErrorKind::kIo, e);
    }
    done += size_t(w);
  }
  return ok_status();
}

// Swaps the extension so the scratch file sits beside the target: "d/a.vrbm25" gives
// "d/a.vrbm25.tmp" and "d/x" gives "d/x.vrbm25.tmp". Staying in one directory lets the rename
// replace the target in one step.
std::string temporary_path(const std::string& path) {
  std::filesystem::path tp(path);
  tp.replace_extension("vrbm25.tmp");
  return tp.string();
}

// Syncs, closes and renames the temporary over `path`.
Status commit_file(int fd, const std::string& tmp, const std::string& path) {
  (void)::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::from_errno("rename to " + path, errno);
  }
  return ok_status();
}

Status write_file(const std::string& path, std::string_view data) {
  const std::string tmp = temporary_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("create " + tmp, errno);
  // On a failed write the partial temporary is removed, so the target keeps its old contents.
  if (Status st = write_all(fd, data); !st.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::move(st).error().context("writing " + tmp);
  }
  return commit_file(fd, tmp, path);
}

// Declared ahead because rows_tf uses it before its definition at the end of the file.
std::string lossy_utf8(std::string_view s);

}  // namespace

Status ChunkBm25::create_path(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& rows) {
  // Tokenizing is the costly part of a large segment; rows are independent.
  std::vector<RowTf> tf(rows.size());
  // Each index writes only its own slot of tf, so the tasks share no mutable state.
  parallel::for_each(0, rows.size(), [&](size_t i) {
    // Mind the pair order: the first member counts the row's second text and is passed to add as
    // the rest; the second member counts the first text.
    tf[i] = RowTf(bm25::unigram_tf(rows[i].second), bm25::unigram_tf(rows[i].first));
  });
  return create_from_tf(path, std::move(tf));
}

Status ChunkBm25::create_from_tf(const std::string& path, std::vector<RowTf> rows) {
  // Row ids are stored as uint32, which bounds the row count.
  if (rows.size() > UINT32_MAX) return Error::invalid_input("too many bm25 rows");
  Bm25Builder builder;
  for (RowTf& row : rows) {
    builder.add(row.first, row.second);
    // Each row's maps are released once added, so the raw counts and the builder's lists are not
    // both held in full.
    row = RowTf();
  }
  rows.clear();
  return builder.finish(path);
}

void Bm25Builder::add(const bm25::TermFreq& rest, const bm25::TermFreq& first) {
  // The row id is the number of rows added so far, so ids follow call order from 0.
  const uint32_t i = uint32_t(lens_.size());
  uint64_t sr = 0, sf = 0;
  for (const auto& [t, c] : rest) sr += c;
  for (const auto& [t, c] : first) sf += c;
  // Lengths are clamped to fit three bytes per row in the file. A row of 70000 rest tokens and 300
  // first tokens is stored as (65535, 255), while the totals below stay exact.
  lens_.emplace_back(uint16_t(std::min<uint64_t>(sr, 65535)), uint8_t(std::min<uint64_t>(sf, 255)));
  total_rest_ += sr;
  total_first_ += sf;
  // Both maps are in term order: one walk gives each term of the row once, with both counts.
  auto append = [&](const std::string& term, uint32_t tf_rest, uint32_t tf_first) {
    auto it = lists_.find(std::string_view(term));
    const bool added = it == lists_.end();
    if (added) it = lists_.emplace(Bytes(term), TermList()).first;
    TermList& l = it->second;
    const size_t room = l.encoded.capacity();
    // Each posting is three LEB128 values: the gap from the list's previous row, then the two
    // counts.
    bm25::leb128_write(l.encoded, i - l.last_row);
    bm25::leb128_write(l.encoded, tf_rest);
    bm25::leb128_write(l.encoded, tf_first);
    l.last_row = i;
    ++l.count;
    // A node of the map with its key, and the list's room beyond the string's own.
    if (added) held_bytes_ += 96 + term.size();
    // Only growth of the buffer's capacity is added, so appends within room already reserved cost
    // nothing here.
    held_bytes_ += l.encoded.capacity() - room;
  };
  auto r = rest.begin();
  auto f = first.begin();
  while (r != rest.end() || f != first.end()) {
    // Example: rest {a:2, c:1} and first {a:1, b:3} give append(a,2,1), append(b,0,3),
    // append(c,1,0).
    if (f == first.end() || (r != rest.end() && r->first < f->first)) {
      append(r->first, r->second, 0);
      ++r;
    } else if (r == rest.end() || f->first < r->first) {
      append(f->first, 0, f->second);
      ++f;
    } else {
      append(r->first, r->second, f->second);
      ++r;
      ++f;
    }
  }
  // A budget of zero turns spilling off. spill also sets it to zero on any failure, after which
  // all further lists stay in memory.
  if (spill_bytes_ != 0 && held_bytes_ > spill_bytes_) spill();
}

void Bm25Builder::spill() {
  // The scratch file is created on the first spill. If it cannot be created, the builder stops
  // spilling rather than failing the add.
  if (!spill_file_) {
    std::error_code ec;
    std::filesystem::create_directories(spill_dir_, ec);
    auto file = SpillFile::create(spill_dir_);
    if (!file.ok()) {
      spill_bytes_ = 0;
      return;
    }
    spill_file_.emplace(std::move(*file));
  }
  std::vector<std::pair<const Bytes*, const TermList*>> terms;
  terms.reserve(lists_.size());
  for (const auto& [term, list] : lists_) terms.emplace_back(&term, &list);
  // Runs must hold terms in byte order for finish_merged to merge them through a single heap.
  std::sort(terms.begin(), terms.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // Per term: its length and bytes, the posting count, the last row and the encoded list (its
  // first row counted from 0).
  const uint64_t begin = spill_file_->size();
  std::string rec;
  for (const auto& [term, list] : terms) {
    rec.clear();
    put_u32_le(rec, uint32_t(term->size()));
    rec.append(term->data(), term->size());
    put_u64_le(rec, list->count);
    put_u32_le(rec, list->last_row);
    put_u64_le(rec, list->encoded.size());
    // On a failed append the run is not recorded and lists_ is left intact, so these rows still
    // reach the output from memory. Bytes already appended lie outside every recorded range.
    if (!spill_file_->append(rec.data(), rec.size()).ok() ||
        !spill_file_->append(list->encoded.data(), list->encoded.size()).ok()) {
      spill_bytes_ = 0;
      return;
    }
  }
  if (!spill_file_->drain().ok()) {
    spill_bytes_ = 0;
    return;
  }
  runs_.emplace_back(begin, spill_file_->size());
  // Fresh lists restart their gaps, which finish_merged corrects when it joins runs.
  lists_ = {};
  held_bytes_ = 0;
}

// Without runs the whole image is built in memory and written at once; with runs the work goes to
// finish_merged, which streams.
Status Bm25Builder::finish(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return Error(ec.message(), ErrorKind::kIo, ec.value()).context("create bm25 dir " + parent);
    }
  }
  if (lens_.size() > UINT32_MAX) return Error::invalid_input("too many bm25 rows");
  const uint32_t n = uint32_t(lens_.size());
  auto avg = [&](uint64_t total) {
    // Averages are integer quotients: 250 rest tokens over 100 rows store 2, and no rows store 0.
    return n == 0 ? 0u : uint32_t(std::min<uint64_t>(total / n, UINT32_MAX));
  };
  if (!runs_.empty()) return finish_merged(path, n);
  std::vector<std::pair<const Bytes*, TermList*>> terms;
  terms.reserve(lists_.size());
  for (auto& [term, list] : lists_) terms.emplace_back(&term, &list);
  // Sorting gives the FST builder its keys in ascending byte order and fixes the order in which
  // lists are laid out below, so each inserted offset matches.
  std::sort(terms.begin(), terms.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // The dictionary first, from the offsets the lists will have; the lists are then copied once,
  // straight into the image.
  uint64_t postings_len = 0;
  korvane::index::FstBuilder builder;
  std::string count;
  for (const auto& [term, list] : terms) {
    // The value is the offset of the term's list inside the postings block, taken before this
    // term's own bytes are counted.
    Status st = builder.insert(std::string_view(*term), postings_len);
    if (!st.ok()) {
      return std::move(st).error().context("fst insert '" + std::string(*term) + "'");
    }
    count.clear();
    bm25::leb128_write(count, list->count);
    // A stored list is its LEB128 posting count followed by the encoded postings; a count of 3
    // with 7 encoded bytes adds 8.
    postings_len += count.size() + list->encoded.size();
  }
  std::string dict = std::move(builder).finish();
  // Opening the built dictionary checks it and supplies the term count for the header.
  auto check = korvane::index::FstMap::open(as_bytes(dict));
  if (!check.ok()) {
    return Error("finalizing bm25 term dictionary: " + check.error().message(), ErrorKind::kOther);
  }
  std::string img;
  // Layout: 32 header bytes, the dictionary, three u64-length-prefixed blocks for postings, row
  // lengths and tombstones, then the footer.
  img.reserve(32 + dict.size() + 8 + postings_len + 8 + size_t(n) * 3 + 16);
  img.append(kMagic, 8);
  put_u32_le(img, n);
  put_u32_le(img, uint32_t(check->len()));
  put_u32_le(img, avg(total_rest_));
  put_u32_le(img, avg(total_first_));
  put_u64_le(img, dict.size());
  img += dict;
  // Buffers are released as soon as they are copied, keeping peak memory near one copy of the
  // data.
  std::string().swap(dict);
  put_u64_le(img, postings_len);
  for (const auto& [term, list] : terms) {
    bm25::leb128_write(img, list->count);
    img.append(list->encoded.data(), list->encoded.size());
    Bytes().swap(list->encoded);
  }
  terms.clear();
  lists_.clear();
  put_u64_le(img, uint64_t(n) * 3);
  for (const auto& [r, f] : lens_) {
    put_u16_le(img, r);
    put_u8(img, f);
  }
  // An eight-byte tombstone block holding a u64 zero; open_path passes this block to
  // decode_u32_list.
  put_u64_le(img, 8);
  put_u64_le(img, 0);
  append_checksum_footer(img);
  // A side file left under this name goes before the new segment appears (see VecIndex).
  if (::unlink(index::tomb_side_path(path).c_str()) != 0 && errno != ENOENT) {
    // errno is saved before the message string is built, since building it may change errno.
    int e = errno;
    return Error::from_errno("remove " + index::tomb_side_path(path), e);
  }
  return write_file(path, img);
}

namespace {

// One source of a merge: a spilled run read back, or the lists still held, in term order.
struct MergeHead {
  std::string term;
  uint64_t count = 0;
  uint32_t last_row = 0;
  // Holds the postings as stored, so its first gap is relative to 0 until the merge rebases it.
  std::string encoded;
};

}  // namespace

// Merges the runs with the held lists k ways, writing postings to a second scratch file so no full
// image is kept in memory.
Status Bm25Builder::finish_merged(const std::string& path, uint32_t n) {
  auto avg = [&](uint64_t total) {
    return n == 0 ? 0u : uint32_t(std::min<uint64_t>(total / n, UINT32_MAX));
  };
  // The sources in row order: the runs, then what is held.
  std::vector<std::pair<const Bytes*, TermList*>> held;
  held.reserve(lists_.size());
  for (auto& [term, list] : lists_) held.emplace_back(&term, &list);
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // The held lists take the last source index, k - 1, because their rows are the newest.
  const size_t k = runs_.size() + 1;
  std::vector<bm25::RangeReader> readers;
  for (const auto& [begin, end] : runs_) readers.emplace_back(*spill_file_, begin, end);
  size_t held_at = 0;
  std::vector<MergeHead> heads(k);
  Status read_error = ok_status();
  // Loads the next term of source src into its head. Returns false at the end of a source or on a
  // read error; the error is kept in read_error for the caller to check after the calls.
  auto next = [&](size_t src) -> bool {
    MergeHead& h = heads[src];
    h.term.clear();
    h.encoded.clear();
    if (src + 1 == k) {
      if (held_at == held.size()) return false;
      auto& [term, list] = held[held_at++];
      h.term.assign(term->data(), term->size());
      h.count = list->count;
      h.last_row = list->last_row;
      h.encoded.assign(list->encoded.data(), list->encoded.size());
      // Each held list is released once copied into its head.
      Bytes().swap(list->encoded);
      return true;
    }
    bm25::RangeReader& r = readers[src];
    if (r.at_end()) return false;
    uint32_t len = 0;
    uint64_t enc_len = 0;
    if (!r.read_u32(len) || !r.read(len, h.term) || !r.read_u64(h.count) ||
        !r.read_u32(h.last_row) || !r.read_u64(enc_len) || !r.read(size_t(enc_len), h.encoded)) {
      if (read_error.ok()) read_error = r.error();
      return false;
    }
    return true;
  };
  // Smallest term first, and among equal terms the earlier source.
  auto later = [&](size_t a, size_t b) {
    int c = heads[a].term.compare(heads[b].term);
    // priority_queue keeps the greatest element by this order on top. So the top is the smallest
    // term and, among equal terms, the lowest source index, which holds the earliest rows.
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
  for (size_t src = 0; src < k; ++src) {
    if (next(src)) queue.push(src);
  }
  if (!read_error.ok()) return std::move(read_error).error().context("merging bm25 runs");

  // The postings go to a file of their own while the dictionary is built from their offsets.
  KORVANE_ASSIGN_OR_RETURN(SpillFile postings, SpillFile::create(spill_dir_));
  korvane::index::FstBuilder builder;
  std::vector<size_t> group;
  std::string list;
  while (!queue.empty()) {
    group.clear();
    const size_t first = queue.top();
    queue.pop();
    group.push_back(first);
    // Pops every source holding the same term. They come out in source order, so rows ascend
    // across the group.
    while (!queue.empty() && heads[queue.top()].term == heads[first].term) {
      group.push_back(queue.top());
      queue.pop();
    }
    uint64_t count = 0;
    // Counts simply add because each row was added to exactly one source.
    for (size_t src : group) count += heads[src].count;
    list.clear();
    bm25::leb128_write(list, count);
    // Each later source's first row is counted from 0: from the previous source's last row in
    // the list written at once.
    uint32_t last_row = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      const MergeHead& h = heads[group[i]];
      if (i == 0) {
        list += h.encoded;
      } else {
        size_t pos = 0;
        std::optional<uint64_t> row = bm25::leb128_read(as_bytes(h.encoded), pos);
        if (!row || *row < last_row) return Error("merging bm25 runs: a damaged run");
        // Example: source 0 ends at row 7 and source 1 stored its first row as 12. 12 - 7 = 5 is
        // written, then the rest of source 1's bytes are copied unchanged, since they are already
        // gaps.
        bm25::leb128_write(list, *row - last_row);
        list.append(h.encoded, pos);
      }
      last_row = h.last_row;
    }
    // The offset is the postings file size before this list is appended, i.e. where its count
    // begins.
    Status st = builder.insert(heads[first].term, postings.size());
    if (!st.ok()) return std::move(st).error().context("fst insert '" + heads[first].term + "'");
    KORVANE_TRY_STATUS(postings.append(list.data(), list.size()));
    // Only the sources consumed in this group advance; the others keep their heads in the queue.
    for (size_t src : group) {
      if (next(src)) queue.push(src);
    }
    if (!read_error.ok()) return std::move(read_error).error().context("merging bm25 runs");
  }
  // The merge inputs are released before the image is written.
  lists_ = {};
  held = {};
  readers.clear();
  spill_file_.reset();
  runs_.clear();
  const uint64_t postings_len = postings.size();
  std::string dict = std::move(builder).finish();
  auto check = korvane::index::FstMap::open(as_bytes(dict));
  if (!check.ok()) {
    return Error("finalizing bm25 term dictionary: " + check.error().message(), ErrorKind::kOther);
  }
  // A side file left under this name goes before the new segment appears (see VecIndex).
  if (::unlink(index::tomb_side_path(path).c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return Error::from_errno("remove " + index::tomb_side_path(path), e);
  }
  const std::string tmp = temporary_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno("create " + tmp, errno);
  uint32_t crc = 0;
  std::string out;
  // Buffers output up to 1 MiB before writing and extends the CRC-32C over every byte passed in;
  // force writes whatever is buffered.
  auto emit = [&](std::string_view bytes, bool force) -> Status {
    crc = korvane::index::crc32c_extend(crc, as_bytes(bytes));
    out.append(bytes);
    if (!force && out.size() < (size_t(1) << 20)) return ok_status();
    Status st = write_all(fd, out);
    out.clear();
    return st;
  };
  auto write_image = [&]() -> Status {
    std::string head;
    head.append(kMagic, 8);
    put_u32_le(head, n);
    put_u32_le(head, uint32_t(check->len()));
    put_u32_le(head, avg(total_rest_));
    put_u32_le(head, avg(total_first_));
    put_u64_le(head, dict.size());
    KORVANE_TRY_STATUS(emit(head, false));
    KORVANE_TRY_STATUS(emit(dict, false));
    std::string().swap(dict);
    head.clear();
    put_u64_le(head, postings_len);
    KORVANE_TRY_STATUS(emit(head, false));
    // The postings are streamed back from the scratch file in chunks rather than loaded whole.
    KORVANE_TRY_STATUS(postings.replay(
        [&](const char* data, size_t len) { return emit(std::string_view(data, len), false); }));
    head.clear();
    put_u64_le(head, uint64_t(n) * 3);
    for (const auto& [r, f] : lens_) {
      put_u16_le(head, r);
      put_u8(head, f);
    }
    put_u64_le(head, 8);
    put_u64_le(head, 0);
    KORVANE_TRY_STATUS(emit(head, false));
    const std::string footer = checksum_footer(crc);
    // The footer goes straight into the buffer, bypassing emit, so the checksum covers everything
    // before it but not the footer itself.
    out += footer;
    return emit({}, true);
  };
  Status written = write_image();
  if (!written.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::move(written).error().context("writing " + tmp);
  }
  return commit_file(fd, tmp, path);
}

Result<ChunkBm25> ChunkBm25::open_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open " + path, errno);
  auto mapped = FileMapping::map(fd);
  ::close(fd);
  if (!mapped.ok()) return std::move(mapped).error().context("map " + path);
  ChunkBm25 seg;
  seg.map_ = std::move(*mapped);
  seg.path_ = path;
  ByteView b(seg.map_->data(), seg.map_->size());
  // The returned length is compared with the end of the last section at check_sections_end.
  KORVANE_ASSIGN_OR_RETURN(const uint64_t length, checked_sections_length(b, path, ".vrbm25"));
  auto corrupt = [&] { return Error::invalid_data(path + ": corrupt .vrbm25 file"); };
  if (b.size() < 8) return corrupt();
  if (std::memcmp(b.data(), kMagic, 8) != 0) return Error::invalid_data("bad .vrbm25 magic");
  if (b.size() < 32) return corrupt();
  // Header: row count at 8, term count at 12 (not read here), averages at 16 and 20, dictionary
  // length at 24, dictionary from 32.
  seg.n_rows_ = load_u32_le(b.data() + 8);
  seg.avg_rest_ = double(load_u32_le(b.data() + 16));
  seg.avg_first_ = double(load_u32_le(b.data() + 20));
  uint64_t fst_len = load_u64_le(b.data() + 24);
  // Every end offset is computed with add and checked against the mapping, so a huge length in a
  // damaged file fails instead of wrapping.
  auto p = add(32, fst_len);
  if (!p || *p > b.size()) return corrupt();
  auto dict = korvane::index::FstMap::open(b.subspan(32, size_t(fst_len)));
  if (!dict.ok()) return corrupt();
  seg.dict_ = *dict;
  // Reads a u64 length at `at` and returns the end of the block after it.
  auto block = [&](uint64_t at, uint64_t& len) -> std::optional<uint64_t> {
    auto l = add(at, 8);
    if (!l || *l > b.size()) return std::nullopt;
    len = load_u64_le(b.data() + at);
    auto e = add(*l, len);
    if (!e || *e > b.size()) return std::nullopt;
    return e;
  };
  uint64_t postings_len = 0;
  auto q = block(*p, postings_len);
  if (!q) return corrupt();
  seg.postings_ = b.subspan(size_t(*p + 8), size_t(postings_len));
  // The row-length size is read ahead of block so it can be checked against the row count, since
  // those bytes are indexed by row below.
  if (auto l = add(*q, 8); !l || *l > b.size()) return corrupt();
  uint64_t rowlens_len = load_u64_le(b.data() + *q);
  if (rowlens_len != uint64_t(seg.n_rows_) * 3) {
    return Error::invalid_data("rowlens_len != n_rows * 3");
  }
  auto t = block(*q, rowlens_len);
  if (!t) return corrupt();
  seg.row_lens_.resize(seg.n_rows_);
  for (uint32_t i = 0; i < seg.n_rows_; ++i) {
    // Each row takes three bytes: a little-endian u16 rest length, then a u8 first length.
    const uint8_t* r = b.data() + *q + 8 + 3 * uint64_t(i);
    seg.row_lens_[i] = {load_u16_le(r), r[2]};
  }
  uint64_t tomb_len = 0;
  auto end = block(*t, tomb_len);
  if (!end) return corrupt();
  auto stored = index::decode_u32_list(b.subspan(size_t(*t + 8), size_t(tomb_len)));
  if (!stored) return corrupt();
  for (uint32_t id : *stored) {
    // A stored tombstone past the last row makes the file invalid, whereas out-of-range side-file
    // ids are dropped below.
    if (id >= seg.n_rows_) return Error::invalid_data("tombstone row out of range");
    seg.tombstones_.insert(id);
  }
  // Side-file ids past the last row name nothing; kept, they would count as deleted rows.
  KORVANE_TRY_STATUS(check_sections_end(*end, length, path, ".vrbm25"));
  KORVANE_ASSIGN_OR_RETURN(std::vector<uint32_t> side, index::read_tomb_side(path));
  for (uint32_t id : side) {
    if (id < seg.n_rows_) seg.tombstones_.insert(id);
  }
  return seg;
}

// Rebuilds each row's two term maps by walking the dictionary in key order and decoding each
// term's list. Damaged lists and rows past n_rows_ are skipped, so terms may be missing but no
// index goes out of range. Rows with no terms come back with empty maps.
std::vector<RowTf> ChunkBm25::rows_tf() const {
  std::vector<RowTf> rows(n_rows_);
  auto stream = dict_->stream();
  while (stream.next()) {
    // Keys are raw bytes; lossy_utf8 turns each into a valid UTF-8 string.
    std::string term = lossy_utf8(stream.key());
    auto list = bm25::decode_postings(postings_, stream.value());
    if (!list) continue;
    for (const bm25::Posting& p : list->second) {
      if (p.row >= n_rows_) continue;
      // A zero count means the term occurs only in the row's other text, so it is left out of this
      // map.
      if (p.tf_rest != 0) rows[p.row].first[term] = p.tf_rest;
      if (p.tf_first != 0) rows[p.row].second[term] = p.tf_first;
    }
  }
  return rows;
}

// Counts every posting of the term, tombstoned rows included. An absent term or an undecodable
// list gives 0.
uint64_t ChunkBm25::doc_freq(std::string_view term) const {
  auto off = dict_->get(term);
  if (!off) return 0;
  auto list = bm25::decode_postings(postings_, *off);
  return list ? list->second.size() : 0;
}

// scores must have an entry for every row of the segment. touched collects each row when its score
// moves off 0.
void ChunkBm25::score_into_excluding(std::string_view term, const std::set<uint32_t>& excluded,
                                     std::vector<double>& scores, std::vector<uint32_t>& touched,
                                     double idf, double avgdl) const {
  auto off = dict_->get(term);
  if (!off) return;
  auto list = bm25::decode_postings(postings_, *off);
  if (!list) return;
  for (const bm25::Posting& p : list->second) {
    uint32_t r = p.row;
    if (tombstones_.count(r) || excluded.count(r)) continue;
    if (r >= row_lens_.size()) continue;
    // First-text matches weigh three times as much. The formula is BM25 with k1 = 1 and b = 0.35:
    // the 2 below is k1 + 1, and norm is k1 * (1 - b + b * len / avgdl).
    double tf = 3.0 * double(p.tf_first) + double(p.tf_rest);
    double len = double(row_lens_[r].first) + double(row_lens_[r].second);
    double norm = len * 0.35 / avgdl + 0.65;
    if (scores[r] == 0.0) touched.push_back(r);
    // Example: tf_first 1 and tf_rest 2 give tf 5; len 20 with avgdl 10 gives norm 1.35; the row
    // gains idf * 10 / 6.35, about 1.57 * idf.
    scores[r] = scores[r] + (idf * tf) * 2.0 / (tf + norm);
  }
}

namespace {
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte sets the sequence length. A continuation byte, or any byte from 0xF8 up, gives
    // 0, which marks it invalid.
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    // A sequence cut off by the end of the input is invalid.
    bool ok = len > 0 && s.size() - i >= len;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; ok && j < len; ++j) {
      unsigned char d = s[i + j];
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are rejected even though their bytes are
    // well formed.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is replaced and skipped, so a valid sequence right after a bad byte
      // survives: C3 28 becomes U+FFFD then '('.
      ++i;
    }
  }
  return out;
}
}  // namespace

}  // namespace korvane::embed
