/*
 * Full rebuilds of a model's planes, and the checks around them. embed_all_with gathers every
 * repository named by the shard set's visible documents and passes them to rebuild_all.
 * rebuild_all streams all their documents into one new segment pair that replaces every existing
 * segment of the model. After a rebuild, a stamp file holds how many texts the embedder had seen;
 * reembed_due compares that count with the current one. unembedded_docs lists visible documents
 * that have no live vector row.
 */
#include "embed/pipeline_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "core/file_util.h"
#include "core/log.h"
#include "embed/bm25_segment.h"
#include "embed/crash_point.h"
#include "embed/model_file_id.h"
#include "embed/pipeline_held_cache.h"
#include "embed/pipeline_incremental.h"
#include "embed/pipeline_planes.h"
#include "embed/pipeline_stream.h"
#include "embed/plane_lock.h"
#include "embed/plane_sources.h"
#include "embed/segment_paths.h"
#include "embed/segment_removal.h"

namespace korvane::embed::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

std::string stamp_path(const std::string& dir, std::string_view model) {
  return (std::filesystem::path(dir) / (model_file_id(model) + ".built")).string();
}

// An unsigned decimal after trimming white space, with an optional leading "+".
std::optional<uint64_t> parse_count(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // After the trim and at most one '+', the first character must be a digit, so "++1" and "-1"
  // fail; " +42\n" gives 42.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "4 2" fails because parsing stops at the space, and a value above 2^64-1 fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view repo_of(const korvane::index::ShardSet& set,
                         const korvane::index::VisibleDoc& doc) {
  // A shard index outside the set, or a repo id the shard cannot name, gives an empty name rather
  // than an error.
  if (doc.shard >= set.size()) return {};
  return set.shard(doc.shard).repo_name(doc.meta.repo_id).value_or(std::string_view());
}

Result<std::vector<EmbedReport>> embed_all_with(const korvane::index::ShardSet& set,
                                                const std::string& data_dir,
                                                const Embedder& embedder, size_t max_chars,
                                                ModelRestart* restart) {
  // std::set drops duplicates and sorts by byte order, so rebuild_all gets each repository once;
  // an empty name from repo_of counts as a repository too.
  std::set<std::string> names;
  for (const korvane::index::VisibleDoc& d : set.cache().docs) names.emplace(repo_of(set, d));
  if (names.empty()) {
    // Nothing to embed: a model started over is whole with empty planes.
    if (restart != nullptr) KORVANE_TRY_STATUS(restart->finish());
    return std::vector<EmbedReport>();
  }
  return rebuild_all(set, data_dir, {names.begin(), names.end()}, embedder, max_chars, restart);
}

Result<std::vector<EmbedReport>> rebuild_all(const korvane::index::ShardSet& set,
                                             const std::string& data_dir,
                                             const std::vector<std::string>& repos,
                                             const Embedder& embedder, size_t max_chars,
                                             ModelRestart* restart) {
  const std::string& model = embedder.model_id();
  // A restart holds the lock already (a thread cannot take it twice).
  std::optional<PlaneLock> lock;
  if (restart == nullptr) {
    KORVANE_ASSIGN_OR_RETURN(PlaneLock taken, lock_planes(data_dir, model));
    lock.emplace(std::move(taken));
  }
  std::optional<HeldKeysCache> held;
  std::unique_ptr<VectorCache> cache;
  KORVANE_TRY_STATUS(open_run_cache(data_dir, embedder, cache, held));
  // The held-keys cache is used when open_run_cache made one; otherwise the plain cache is used.
  VectorCache& run_cache = held ? static_cast<VectorCache&>(*held) : *cache;

  KORVANE_ASSIGN_OR_RETURN(PairWriter writer, PairWriter::open(data_dir, model, embedder.dim()));
  KORVANE_ASSIGN_OR_RETURN(
      std::vector<EmbedReport> reports,
      stream_repos(set, run_cache, repos, embedder, max_chars, writer, StreamLimits()));

  const auto build_start = Clock::now();
  // The new pair replaces the vector segments and, with them, their twins; a BM25 segment whose
  // vector twin was lost goes too, named by the vector segment it was published with.
  PairIntent intent;
  // Every current vector segment is replaced, and its aligned BM25 twin goes with it.
  intent.replaced = index::segment_paths(vec_dir(data_dir), model);
  {
    std::set<std::string> twins;
    for (const std::string& p : intent.replaced)
      twins.insert(bm25::aligned_path(bm25_dir(data_dir), p));
    // Example: with vector segments a and b, a BM25 segment c that is the twin of neither is named
    // for replacement through its vector twin path, although that vector file does not exist.
    for (const std::string& q : bm25::segment_paths(bm25_dir(data_dir), model)) {
      if (!twins.contains(q)) intent.replaced.push_back(vector_twin_path(data_dir, q));
    }
  }
  // The row count is read before finish, to choose the flush and to log.
  const uint64_t n_rows = writer.rows();
  // What the model learned is saved, with its seen-list, before the new pair is published: a run
  // stopped in between embeds every text again with that model and learns nothing twice.
  if (held) held->hand_over();
  // With no rows the embedder is only flushed; otherwise flush_for_rows is used.
  KORVANE_TRY_STATUS(n_rows == 0 ? embedder.flush() : embedder.flush_for_rows());
  if (held) held->release();
  crash_point("model-saved");
  auto pair = writer.finish(intent);
  if (!pair.ok()) return std::move(pair).error();
  KORVANE_TRY_STATUS(finish_publication(data_dir, pair->first, intent));
  crash_point("pair-published");
  record_plane_sources(set, data_dir, model, repos, std::nullopt, true);
  if (std::optional<uint64_t> seen = embedder.texts_seen()) {
    write_built_stamp(vec_dir(data_dir), model, *seen);
  }
  // A restart is finished only after the new pair is published and its sources recorded.
  if (restart != nullptr) KORVANE_TRY_STATUS(restart->finish());
  const uint64_t build_ms = millis_since(build_start);
  log_full_rebuild(repos.size(), n_rows, build_ms);
  // Every report gets the same build time, measured from the end of streaming.
  for (EmbedReport& r : reports) r.index_build_ms = build_ms;
  return reports;
}

void write_built_stamp(const std::string& dir, std::string_view model, uint64_t count) {
  std::string path = stamp_path(dir, model);
  std::string text = std::to_string(count);
  // O_TRUNC replaces an older stamp. The write loop carries on after short writes, retries on
  // EINTR, and treats a zero-byte write as EIO.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += size_t(n);
    }
    // A close error is kept only when nothing failed before it.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  // Failures are only logged; the caller never sees them.
  if (err != 0) {
    log::warn(kTarget, "could not write the plane's built stamp",
              {{"error", std::strerror(err)}, {"path", path}});
  }
}

bool reembed_due(const std::string& data_dir, std::string_view model,
                 std::optional<uint64_t> texts_seen) {
  // Without a count from the embedder, or without a stamp, no re-embedding is due.
  if (!texts_seen) return false;
  std::string path = stamp_path(vec_dir(data_dir), model);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A stamp dated in the future skips the age test and goes straight to comparing counts.
  bool future = st.st_mtim.tv_sec > now.tv_sec ||
                (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec);
  if (!future) {
    // Whole seconds of age: 21599.9 s is still too young.
    int64_t age = int64_t(now.tv_sec) - int64_t(st.st_mtim.tv_sec);
    if (now.tv_nsec < st.st_mtim.tv_nsec) --age;
    if (age < 21600) return false;
  }
  Result<std::string> text = read_file(path);
  if (!text.ok()) return false;
  std::optional<uint64_t> stamped = parse_count(*text);
  // An unreadable stamp, an unparsable one or a zero count never makes a re-embedding due.
  if (!stamped || *stamped == 0) return false;
  // Due once the count has grown by a quarter: a stamp of 1000 makes 1250 due and 1249 not.
  return double(*texts_seen) >= 1.25 * double(*stamped);
}

Result<std::vector<std::pair<std::string, std::string>>> unembedded_docs(
    const korvane::index::ShardSet& set, const std::string& data_dir, std::string_view model,
    const PlaneSets* open) {
  std::vector<std::pair<std::string, std::string>> out;
  // The planes as readers take them: a writer at work, or one that died half way, shows its
  // last complete state.
  KORVANE_ASSIGN_OR_RETURN(std::optional<PlaneSets> planes, open_sets(data_dir, model, open));
  // When the model has no segment pair, the list is empty.
  if (!planes) return out;
  // Only the vector plane is read, so the BM25 set is let go early.
  planes->bm25.reset();
  // The views point into the vector set's row metadata, which lives as long as `planes` in this
  // scope.
  std::set<std::pair<std::string_view, std::string_view>> have;
  for (uint32_t row : planes->vec->live_rows()) {
    if (const VecRowMeta* m = planes->vec->row_meta(row)) have.emplace(m->repo, m->path);
  }
  for (const korvane::index::VisibleDoc& d : set.cache().docs) {
    std::string_view repo = repo_of(set, d);
    // A document counts as embedded when any live row has its repository and path, however many
    // chunks it has.
    if (!have.contains({repo, d.meta.path})) out.emplace_back(std::string(repo), d.meta.path);
  }
  return out;
}

}  // namespace korvane::embed::pipeline
