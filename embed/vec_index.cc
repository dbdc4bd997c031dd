/*
 * Implements per-row reads of an open vector segment and the side tables built from its metadata.
 * Scores and row copies read through scales(), codes() and signs(), which switch to a
 * process-owned copy once hold_rows_in_memory publishes one. A process-wide counter caps what all
 * segments copy. Key ranks, key ids, hash prefixes and repository runs are each built once under a
 * once_flag in the RunsCell, so const callers on many threads may ask for them. open() pairs a
 * base segment with its graph file, keeping the segment when the graph is unusable.
 */
#include "embed/vec_index.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "embed/dot_kernels.h"
#include "embed/model_file_id.h"

namespace korvane::embed {

float VecIndex::score(std::span<const float> query, uint32_t row) const {
  size_t c = std::min(dim_, query.size());
  if (storage_ == Storage::kMappedI8) {
    float scale;
    std::memcpy(&scale, scales() + row, 4);
    return scale * dot_i8_f32(codes() + size_t(row) * dim_, query.data(), c);
  }
  return dot_f32(floats_ + size_t(row) * dim_, query.data(), c);
}

void VecIndex::prefetch_row(uint32_t row) const {
  const char* p = storage_ == Storage::kMappedI8
                      ? reinterpret_cast<const char*>(codes() + size_t(row) * dim_)
                      : reinterpret_cast<const char*>(floats_ + size_t(row) * dim_);
  // Capped at 4 KiB, one prefetch per 64 bytes: a 768-dimension row is 768 bytes of codes (12
  // prefetches) but 3072 bytes as floats (48).
  const size_t bytes = std::min<size_t>(4096, storage_ == Storage::kMappedI8 ? dim_ : 4 * dim_);
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

std::vector<float> VecIndex::row_vector(uint32_t row) const {
  std::vector<float> v(dim_);
  if (storage_ == Storage::kMappedI8) {
    float scale;
    std::memcpy(&scale, scales() + row, 4);
    const int8_t* c = codes() + size_t(row) * dim_;
    for (size_t i = 0; i < dim_; ++i) v[i] = float(c[i]) * scale;
  } else {
    std::memcpy(v.data(), floats_ + size_t(row) * dim_, dim_ * 4);
  }
  return v;
}

std::optional<StoredRow> VecIndex::stored_row(uint32_t row) const {
  if (storage_ != Storage::kMappedI8) return std::nullopt;
  StoredRow out;
  std::memcpy(&out.scale, scales() + row, 4);
  const int8_t* c = codes() + size_t(row) * dim_;
  out.codes.assign(c, c + dim_);
  const uint8_t* s = signs() + size_t(row) * sign_stride();
  out.signs.assign(s, s + sign_stride());
  return out;
}

namespace {

// Bytes copied by all segments' hold_rows_in_memory in this process: reserved before a copy, given
// back when its HeldRows is destroyed, and compared with the cap.
std::atomic<uint64_t> g_held_bytes{0};

// Asks the kernel to set up the page tables of [p, p + n) in one call (whole pages inside the
// range only): on a virtual machine each page first touched one by one is a trap to the host.
// Large anonymous ranges get huge pages where the system allows them. Best effort: a kernel
// without these requests leaves the pages to be set up as they are touched.
void populate(const void* p, size_t n, bool write) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  // lo rounds the start up and hi rounds the end down to page boundaries. With 4096-byte pages, p
  // = 0x1010 and n = 0x3000 give lo = 0x2000 and hi = 0x4000, two pages; a range holding no whole
  // page returns at once.
  const uintptr_t lo = (uintptr_t(p) + page - 1) & ~(page - 1);
  const uintptr_t hi = (uintptr_t(p) + n) & ~(page - 1);
  if (hi <= lo) return;
  void* at = reinterpret_cast<void*>(lo);
#ifdef MADV_HUGEPAGE
  if (write) ::madvise(at, hi - lo, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  ::madvise(at, hi - lo, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
#else
  (void)write;
#endif
}

}  // namespace

VecIndex::HeldRows::HeldRows(size_t n) : bytes(n) {}
VecIndex::HeldRows::~HeldRows() { g_held_bytes.fetch_sub(bytes.size()); }

uint64_t VecIndex::held_row_bytes() { return g_held_bytes.load(); }

uint64_t VecIndex::row_bytes() const {
  if (storage_ != Storage::kMappedI8) return 0;
  // Four scale bytes and dim code bytes a row, plus the whole sign block: 1000 rows of 768
  // dimensions with a 96000-byte sign block need 772000 + 96000 bytes.
  return uint64_t(n_rows()) * (4 + dim_) + sign_len_;
}

bool VecIndex::hold_rows_in_memory(uint64_t cap) const {
  if (storage_ != Storage::kMappedI8 || !runs_) return false;
  std::lock_guard<std::mutex> lock(runs_->held_mu);
  // The mutex lets one caller per segment copy; later callers find the owner and report the rows
  // as held.
  if (runs_->held_owner) return true;
  const uint64_t need = row_bytes();
  // fetch_add reserves the bytes before the check, so segments copying on other threads see each
  // other's reservations and cannot pass the cap together; a refused reservation is handed back.
  if (g_held_bytes.fetch_add(need) + need > cap) {
    g_held_bytes.fetch_sub(need);
    return false;
  }
  // Scales first: the buffer's start is aligned for them.
  auto held = std::make_unique<HeldRows>(size_t(need));
  uint8_t* at = held->bytes.data();
  const size_t scale_bytes = size_t(n_rows()) * 4, code_bytes = size_t(n_rows()) * dim_;
  // The destination is populated for writing and the mapped sources for reading before the copies,
  // so the memcpy calls do not fault page by page.
  populate(at, size_t(need), true);
  populate(scales_, scale_bytes, false);
  populate(codes_, code_bytes, false);
  populate(signs_, sign_len_, false);
  std::memcpy(at, scales_, scale_bytes);
  std::memcpy(at + scale_bytes, codes_, code_bytes);
  std::memcpy(at + scale_bytes + code_bytes, signs_, sign_len_);
  held->scales = reinterpret_cast<const float*>(at);
  held->codes = reinterpret_cast<const int8_t*>(at + scale_bytes);
  held->signs = at + scale_bytes + code_bytes;
  runs_->held_owner = std::move(held);
  // Published last with release order: a reader whose acquire load in held() sees the pointer also
  // sees the copied bytes and the three pointers set above.
  runs_->held.store(runs_->held_owner.get(), std::memory_order_release);
  return true;
}

int compare_row_keys(const VecRowMeta& a, const VecRowMeta& b) {
  if (int c = a.repo.compare(b.repo); c != 0) return c;
  if (int c = a.path.compare(b.path); c != 0) return c;
  if (a.start != b.start) return a.start < b.start ? -1 : 1;
  if (a.end != b.end) return a.end < b.end ? -1 : 1;
  return std::memcmp(a.hash.data(), b.hash.data(), a.hash.size());
}

void VecIndex::build_key_tables() const {
  std::call_once(runs_->ranks_once, [this] {
    auto before = [this](uint32_t x, uint32_t y) {
      int c = compare_row_keys(metas_[x], metas_[y]);
      // Equal keys fall back to row number, so the order is strict and the sort below has one
      // result.
      return c != 0 ? c < 0 : x < y;
    };
    const uint32_t n = n_rows();
    bool sorted = true;
    for (uint32_t i = 1; i < n && sorted; ++i) sorted = before(i - 1, i);
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    if (!sorted) {
      std::sort(order.begin(), order.end(), before);
      runs_->ranks = HugePageSlice(size_t(n) * sizeof(uint32_t));
      uint32_t* ranks = reinterpret_cast<uint32_t*>(runs_->ranks.data());
      for (uint32_t i = 0; i < n; ++i) ranks[order[i]] = i;
    }  // else the rank of a row is its number
    runs_->key_ids = HugePageSlice(size_t(n) * sizeof(uint32_t));
    uint32_t* ids = reinterpret_cast<uint32_t*>(runs_->key_ids.data());
    for (uint32_t i = 0; i < n; ++i) {
      const bool same = i > 0 && compare_row_keys(metas_[order[i - 1]], metas_[order[i]]) == 0;
      // Rows with equal keys are adjacent in `order`, and each takes the sorted position of the
      // first of its group. Keys A, B, A at rows 0, 1, 2 sort as rows 0, 2, 1, giving ranks 0, 2,
      // 1 and ids 0, 2, 0.
      ids[order[i]] = same ? ids[order[i - 1]] : i;
    }
  });
}

std::span<const uint32_t> VecIndex::key_ranks() const {
  build_key_tables();
  return {reinterpret_cast<const uint32_t*>(runs_->ranks.data()),
          runs_->ranks.size() / sizeof(uint32_t)};
}

const uint32_t* VecIndex::key_ids() const {
  build_key_tables();
  return reinterpret_cast<const uint32_t*>(runs_->key_ids.data());
}

const uint64_t* VecIndex::hash_prefixes() const {
  std::call_once(runs_->prefixes_once, [this] {
    HugePageSlice& out = runs_->prefixes;
    out = HugePageSlice(metas_.size() * sizeof(uint64_t));
    for (size_t i = 0; i < metas_.size(); ++i) {
      // The first eight hash bytes are copied as they lie, so each value's numeric order depends
      // on the machine's byte order.
      std::memcpy(out.data() + i * sizeof(uint64_t), metas_[i].hash.data(), sizeof(uint64_t));
    }
  });
  return reinterpret_cast<const uint64_t*>(runs_->prefixes.data());
}

const std::vector<RepoRun>& VecIndex::repo_runs() const {
  std::call_once(runs_->once, [this] {
    auto& runs = runs_->runs;
    for (uint32_t i = 0; i < metas_.size(); ++i) {
      // Only adjacent rows merge: repos a, a, b, a give runs (a, 0, 2), (b, 2, 3), (a, 3, 4), so
      // one repository may own several runs.
      if (!runs.empty() && runs.back().repo == metas_[i].repo) {
        runs.back().end = i + 1;
      } else {
        runs.push_back({metas_[i].repo, i, i + 1});
      }
    }
  });
  return runs_->runs;
}

Result<std::shared_ptr<VecIndex>> VecIndex::open(const std::string& dir, std::string_view model) {
  std::string id = model_file_id(model);
  std::string base = dir + "/" + id + ".vrvec";
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return std::shared_ptr<VecIndex>();
  KORVANE_ASSIGN_OR_RETURN(VecIndex ix, open_file(base));
  auto out = std::make_shared<VecIndex>(std::move(ix));
  std::string gpath = dir + "/" + id + ".vrhnsw";
  if (::stat(gpath.c_str(), &st) != 0) return out;
  auto g = Hnsw::load(gpath);
  // A graph that fails to load, or whose node count differs from the row count, is logged and
  // dropped; the segment is still returned without a graph.
  if (!g.ok()) {
    log::warn("korvane_embed::index",
              gpath + ": unreadable .vrhnsw (" + g.error().to_string() + ") \xE2\x80\x94 ignoring");
    return out;
  }
  if (g->node_count() != out->n_rows()) {
    log::warn("korvane_embed::index",
              gpath + ": stale .vrhnsw (" + std::to_string(g->node_count()) + " nodes, " +
                  std::to_string(out->n_rows()) + " rows) \xE2\x80\x94 ignoring");
    return out;
  }
  out->attach_graph(std::move(*g));
  return out;
}

}  // namespace korvane::embed
