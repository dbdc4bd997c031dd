/*
 * ShardBuilder turns batches of prepared documents of one repository into a single shard file
 * through index::ShardWriter. The writer is made lazily by start: on the first non-empty add, or
 * on train_ahead with samples of at least one document. Samples that come before the writer exists
 * are held and handed over when it is made. finish comes last; it passes the publish hooks and
 * publication lock to the writer and returns the shard's path, or an empty optional when no writer
 * was ever made. write_shard is one add followed by finish.
 */
#include "ingest/write_shard.h"

#include "core/log.h"
#include "index/shard_writer.h"
#include "ingest/leftovers.h"

namespace korvane::ingest {

// Each written document counts once in added and in exactly one of cas_hits or cas_misses, so
// misses stay equal to added minus hits.
void count_written(IndexReport& report, const PreparedDoc& doc) {
  ++report.added;
  if (doc.cached) {
    ++report.cas_hits;
  } else {
    ++report.cas_misses;
  }
  report.bytes += doc.content.size();
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ShardBuilder::ShardBuilder(std::string shard_dir, std::string repo)
    : shard_dir_(std::move(shard_dir)), repo_(std::move(repo)) {}
ShardBuilder::~ShardBuilder() = default;
ShardBuilder::ShardBuilder(ShardBuilder&&) noexcept = default;
ShardBuilder& ShardBuilder::operator=(ShardBuilder&&) noexcept = default;

Status ShardBuilder::start() {
  // Repeated calls reuse the writer, so leftovers are swept and samples handed over only once per
  // builder.
  if (writer_) return ok_status();
  sweep_shard_leftovers(shard_dir_);
  KORVANE_ASSIGN_OR_RETURN(index::ShardWriter w, index::ShardWriter::create(shard_dir_));
  writer_ = std::make_unique<index::ShardWriter>(std::move(w));
  if (samples_) {
    writer_->train_ahead(std::move(samples_->first), std::move(samples_->second));
    samples_.reset();
  }
  return ok_status();
}

Status ShardBuilder::add(std::vector<PreparedDoc>&& docs, IndexReport* report) {
  if (docs.empty()) return ok_status();
  KORVANE_TRY_STATUS(start());
  for (PreparedDoc& d : docs) {
    if (report) {
      count_written(*report, d);
      report->paths.push_back(d.meta.path);
    }
    // repo_id 0 indexes the one-entry repository list {repo_} that finish passes to the writer.
    d.meta.repo_id = 0;
    KORVANE_TRY_STATUS(
        writer_->add_doc(std::move(d.meta), std::move(d.content), std::move(d.artifact)));
    ++docs_;
  }
  // The moved-from entries are dropped, so the caller's vector is empty after a successful add.
  docs.clear();
  return ok_status();
}

void ShardBuilder::train_ahead(std::string samples, std::vector<size_t> lengths) {
  if (writer_) {
    writer_->train_ahead(std::move(samples), std::move(lengths));
    return;
  }
  samples_.emplace(std::move(samples), std::move(lengths));
  // Samples of at least one document promise a shard: it is started now, so that the training
  // need not wait for the first document. Should that fail, the first document meets the error.
  if (!samples_->second.empty()) (void)start();
}

Result<std::optional<std::string>> ShardBuilder::finish() && {
  if (!writer_) return std::optional<std::string>();
  std::unique_ptr<index::ShardWriter> w = std::move(writer_);
  // The hook captures this, but it only runs inside the finish call below, while the builder still
  // exists.
  if (before_publish_) {
    // The final name is drawn just before the file takes it.
    w->set_before_publish(
        [this, writer = w.get()]() { return before_publish_(writer->final_path()); });
  }
  if (when_durable_) w->set_when_durable(when_durable_);
  w->set_publication_lock(publication_);
  KORVANE_ASSIGN_OR_RETURN(std::string path, std::move(*w).finish({repo_}));
  log::debug("korvane_ingest", "shard written", {{"path", path}, {"docs", docs_}});
  return std::optional<std::string>(std::move(path));
}

Result<std::optional<std::string>> write_shard(const std::string& shard_dir, std::string_view repo,
                                               std::vector<PreparedDoc>&& docs) {
  ShardBuilder b(shard_dir, std::string(repo));
  KORVANE_TRY_STATUS(b.add(std::move(docs)));
  return std::move(b).finish();
}

Result<std::optional<std::string>> write_shard(const std::string& shard_dir, std::string_view repo,
                                               const std::vector<PreparedDoc>& docs) {
  // add consumes its documents by move, so the const overload copies them first.
  std::vector<PreparedDoc> copy = docs;
  return write_shard(shard_dir, repo, std::move(copy));
}

}  // namespace korvane::ingest
