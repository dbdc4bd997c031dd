/*
 * Decodes the frames of a sorted list of documents on a detached thread while the search goes on,
 * and hands each decoded text to the search. The thread and this object share one State through a
 * shared_ptr, so a thread that starts late still finds it. Each document's Step changes only under
 * `mu`. The thread moves a document from kWaiting to kDecoding and then to kDecoded or kLeft, and
 * take() marks it kLeft to claim it. Call start() first; take() returns texts until stop(), and
 * stop() must run before the shards go away.
 */
#include "query/frames_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::query {

namespace {
// kLeft means either that the decode failed or that take() claimed the document before the thread
// reached it.
enum class Step : uint8_t { kWaiting, kDecoding, kDecoded, kLeft };
}  // namespace

// Shared by the search and the thread, so that a thread that runs late finds it still there.
struct FramesAhead::State {
  std::mutex mu;
  std::condition_variable changed;
  const index::ShardSet* shards = nullptr;
  std::vector<DocAddr> docs;
  std::vector<std::string> texts;  // sized once: an element never moves
  std::vector<Step> steps;
  size_t left = 0;  // documents [0, left) not yet taken by the thread
  bool stopped = false;

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped && left > 0) {
      // The count goes down, so the last document goes first: with five documents the thread takes
      // indices 4, 3, 2, 1, 0.
      const size_t i = --left;
      // take() already claimed this one as kLeft.
      if (steps[i] != Step::kWaiting) continue;
      steps[i] = Step::kDecoding;
      // The decode runs unlocked so that take() on other documents is not held up. Only this
      // thread writes texts[i], and the element never moves.
      lock.unlock();
      const DocAddr a = docs[i];
      const bool ok = shards->shard(a.shard).decode_ahead(a.docid, texts[i]).ok();
      lock.lock();
      steps[i] = ok ? Step::kDecoded : Step::kLeft;
      // This wakes both a take() waiting on `i` and stop() waiting until no document is kDecoding.
      changed.notify_all();
    }
  }
};

FramesAhead::~FramesAhead() { stop(); }

void FramesAhead::start(const index::ShardSet& shards, std::vector<DocAddr> docs) {
  if (started_) return;
  started_ = true;
  auto state = std::make_shared<State>();
  state->shards = &shards;
  state->docs = std::move(docs);
  state->texts.resize(state->docs.size());
  state->steps.assign(state->docs.size(), Step::kWaiting);
  state->left = state->docs.size();
  // With no documents no thread starts and state_ stays null, so take() returns null.
  if (state->left == 0) return;
  try {
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error&) {
    return;  // the search decodes every document itself
  }
  // state_ is set only once a thread exists, so a failed start leaves take() returning null.
  state_ = std::move(state);
}

const std::string* FramesAhead::take(DocAddr doc) {
  if (!state_) return nullptr;
  State& st = *state_;
  // Binary search, so `docs` must be sorted.
  auto it = std::lower_bound(st.docs.begin(), st.docs.end(), doc);
  if (it == st.docs.end() || *it != doc) return nullptr;
  const size_t i = size_t(it - st.docs.begin());
  std::unique_lock<std::mutex> lock(st.mu);
  // Claims a document the thread has not reached, so the thread skips it and the caller decodes it
  // without waiting.
  if (st.steps[i] == Step::kWaiting) st.steps[i] = Step::kLeft;
  st.changed.wait(lock, [&] { return st.steps[i] != Step::kDecoding; });
  return st.steps[i] == Step::kDecoded ? &st.texts[i] : nullptr;
}

void FramesAhead::stop() {
  if (!state_) return;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopped = true;
    // Only an in-progress decode is awaited; run() checks `stopped` before taking the next
    // document.
    state_->changed.wait(lock, [&] {
      return std::none_of(state_->steps.begin(), state_->steps.end(),
                          [](Step s) { return s == Step::kDecoding; });
    });
  }
  state_.reset();
}

}  // namespace korvane::query
