// Decodes the frames of a search's first candidates on a thread of its own, started as soon as
// the trigram lists have given them, while the search goes on to work out which of them are
// visible and to read their records; verification then finds most of them decoded. For a
// process that searches once: the thread costs a start, and its reads are its own (no cache).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "index/shard_set.h"

namespace korvane::query {

using index::DocAddr;

class FramesAhead {
 public:
  FramesAhead() = default;
  // Stops (stop()).
  ~FramesAhead();
  FramesAhead(const FramesAhead&) = delete;
  FramesAhead& operator=(const FramesAhead&) = delete;

  // Starts decoding, on a detached thread, the frames of `docs` (sorted, of `shards`), last
  // first. Nothing is started when this value started once already, or when no thread can be
  // started. `shards` must outlive stop().
  void start(const index::ShardSet& shards, std::vector<DocAddr> docs);
  // The content of `doc` when the thread decoded it whole, waiting while the thread is on it;
  // null when the thread failed on it, has not reached it (it then leaves it to the caller) or
  // was not given it. A failure is recorded nowhere: the caller reads the document itself and
  // meets the error as it would have. The content lasts until stop().
  const std::string* take(DocAddr doc);
  // Returns once the thread touches no shard any more: it takes no further document, and the
  // one it is decoding is finished. Never waits for a thread that has not run yet: that one then
  // finds nothing left to do.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace korvane::query
