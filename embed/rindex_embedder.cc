#include "embed/rindex_embedder.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/file_util.h"
#include "core/log.h"
#include "core/parallel.h"
#include "embed/checksum_footer.h"
#include "embed/ri_label_cache.h"
#include "embed/rindex_embedding.h"
#include "embed/rindex_legacy.h"
#include "embed/rindex_observe.h"
#include "embed/rindex_seen.h"

namespace korvane::embed {
namespace {

constexpr std::string_view kTarget = "korvane_embed::rindex";
constexpr std::string_view kRebuildHint = "rebuild it with `korvane embed --rebuild-model`";

Error dim_error(const std::string& path, uint64_t dim) {
  return Error::invalid_data("rindex model " + path + " has dim " + std::to_string(dim) +
                             " != expected 2048 (rebuild with `korvane embed --rebuild-model`)");
}

// A damaged file (cut short, changed bytes) is named with the way out; a file that cannot be
// read at all keeps the system's error.
Error with_rebuild_hint(Error e) {
  if (e.kind() != ErrorKind::kInvalidData) return e;
  return Error::invalid_data(e.message() + "; " + std::string(kRebuildHint));
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

std::string encode_expand_cache(const ExpandCache& cache) {
  using nlohmann::json;
  auto quote = [](const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [term, list] : cache) {
    if (!first) out += ',';
    first = false;
    out += quote(term);
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      out += '[';
      out += quote(list[i].first);
      out += ',';
      float v = list[i].second;
      if (std::isfinite(v)) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
      } else {
        out += "null";
      }
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::optional<ExpandCache> decode_expand_cache(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ExpandCache out;
  for (const auto& [term, list] : j.items()) {
    if (!list.is_array()) return std::nullopt;
    Neighbours n;
    for (const auto& pair : list) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number()) {
        return std::nullopt;
      }
      n.emplace_back(pair[0].get<std::string>(), float(pair[1].get<double>()));
    }
    out[term] = std::move(n);
  }
  return out;
}

Result<RandomIndexingEmbedder::Ptr> RandomIndexingEmbedder::open(const std::string& data_dir) {
  return open_with_cap(data_dir, kDefaultCap);
}

Result<RandomIndexingEmbedder::Ptr> RandomIndexingEmbedder::open_with_cap(
    const std::string& data_dir, size_t cap) {
  Ptr e(new RandomIndexingEmbedder());
  e->data_dir_ = data_dir;
  e->path_ = data_dir + "/sem/rindex-v2.rimodel";
  e->seen_path_ = rindex_seen_list_path(data_dir);
  const std::string& path = e->path_;
  reap_parked(path);
  reap_temporaries(path, kLeftoverAgeSec);
  Model& m = e->model_;
  m.cap = cap;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_snapshot(path)) {
    Result<SnapshotPtr> opened = Snapshot::open(path);
    if (!opened.ok()) return with_rebuild_hint(std::move(opened).error());
    SnapshotPtr snap = std::move(opened).value();
    if (snap->dim() != 2048) return dim_error(path, snap->dim());
    m.texts = snap->texts();
    m.disk_texts = snap->texts();
    m.disk_identity = snap->identity();
    m.vocab.base = std::move(snap);
  } else {
    Result<std::string> bytes = read_file(path);
    if (!bytes.ok() && bytes.error().sys_errno() != ENOENT) return std::move(bytes).error();
    if (bytes.ok() && bytes->empty()) {
      // Nothing of a model is left: it is taken as missing, so that searches over vectors made
      // with it fail naming the file, and `korvane embed` learns anew and replaces it.
      log::warn(kTarget, "corrupt rindex model; starting empty",
                {{"path", path}, {"error", std::string("the file is empty")}});
    } else if (bytes.ok()) {
      // A mapped model whose magic was damaged is no legacy file: its checksum footer fails.
      auto sections = checked_sections_length(as_bytes(*bytes), path, "rindex model");
      if (!sections.ok()) return with_rebuild_hint(std::move(sections).error());
      // Bytes that decode as neither layout are a damaged model, not an empty one: starting
      // over would drop what it learned while the seen-list still holds every text, and the
      // next save would replace the file.
      Result<LegacyModel> legacy = decode_legacy_model(*bytes);
      if (!legacy.ok()) {
        return Error::invalid_data(path + ": corrupt rindex model file (" +
                                   legacy.error().message() + "); " + std::string(kRebuildHint));
      }
      if (legacy->dim != 2048) {
        return dim_error(path, legacy->dim);
      } else {
        for (LegacyRow& row : legacy->rows) {
          uint32_t s = shard_of(row.term);
          m.vocab.shards[s].insert_or_assign(
              TermKey(row.term), Entry{CompList(row.comps.begin(), row.comps.end()), row.count});
        }
        m.texts = legacy->texts;
        m.disk_texts = legacy->texts;
        m.vocab.recount_fresh();
        Status saved = m.save_snapshot(path);
        if (saved.ok()) {
          log::info(kTarget, "rindex model converted to the mapped layout", {{"path", path}});
        } else {
          log::warn(kTarget, "rindex model: conversion failed; running from memory",
                    {{"error", saved.error().message()}});
        }
      }
    }
  }
  if (Result<std::string> text = read_file(e->expand_path()); text.ok()) {
    if (auto cache = decode_expand_cache(*text)) e->expand_cache_ = std::move(*cache);
  }
  e->last_save_ = std::chrono::steady_clock::now();
  return e;
}

std::string RandomIndexingEmbedder::expand_path() const {
  size_t dot = path_.find_last_of('.');
  return path_.substr(0, dot) + ".expand.json";
}

Result<std::vector<Vector>> RandomIndexingEmbedder::embed(
    std::span<const std::string> texts) const {
  std::vector<Vector> out(texts.size());
  PoisonRwLock::Read r(model_lock_);
  parallel::for_each(0, texts.size(), [&](size_t i) { out[i] = embed_text(model_, texts[i]); });
  return out;
}

Status RandomIndexingEmbedder::observe(std::span<const std::string> texts) const {
  return observe_part(texts, true);
}

Status RandomIndexingEmbedder::count_part(std::span<const std::string> texts) const {
  PoisonRwLock::Write w(model_lock_);
  if (!plan_ || plan_->decided()) plan_ = std::make_unique<VocabPlan>();
  plan_->count(texts);
  return ok_status();
}

Status RandomIndexingEmbedder::observe_part(std::span<const std::string> texts, bool last) const {
  const uint64_t n = texts.size();
  if (texts_since_clear_.fetch_add(n) + n > kExpandClearTexts - 1) {
    {
      PoisonRwLock::Write w(cache_lock_);
      expand_cache_.clear();
    }
    texts_since_clear_.store(0);
  }
  PoisonRwLock::Write w(model_lock_);
  const VocabPlan* plan = plan_.get();
  if (plan_) {
    if (!plan_->decided()) {
      plan_->decide(model_);
      // The counts and the dropped terms were many small blocks: give their pages back before
      // the observation allocates anew.
      ::malloc_trim(0);
    }
    plan_->note_observed(texts);
  }
  // A batch's updates depend on its texts alone: the next batch's are computed while this one's
  // are applied, which keeps the batches' order of application.
  int64_t compute_ms = 0, apply_ms = 0;
  auto compute = [&](size_t start) {
    auto t0 = std::chrono::steady_clock::now();
    const size_t end = std::min(texts.size(), start + kObserveBatch);
    std::vector<TextUpdate> updates(end - start);
    parallel::for_each(start, end,
                       [&](size_t i) { updates[i - start] = compute_update(texts[i], plan); });
    compute_ms += elapsed_ms(t0);
    return updates;
  };
  std::vector<TextUpdate> next = texts.empty() ? std::vector<TextUpdate>() : compute(0);
  for (size_t start = 0; start < texts.size(); start += kObserveBatch) {
    std::vector<TextUpdate> updates = std::move(next);
    next.clear();
    model_.texts += updates.size();
    const size_t following = start + kObserveBatch;
    parallel::invoke(
        [&] {
          auto t1 = std::chrono::steady_clock::now();
          model_.apply_batch(std::move(updates));
          apply_ms += elapsed_ms(t1);
        },
        [&] {
          if (following < texts.size()) next = compute(following);
        });
  }
  auto t2 = std::chrono::steady_clock::now();
  bool as_counted = true;
  if (last) {
    // Under a plan the model is within its cap already.
    model_.enforce_cap();
    if (plan_) {
      as_counted = plan_->observed_as_counted();
      plan_.reset();
    }
  }
  const int64_t cap_ms = elapsed_ms(t2);
  if (n != 0) dirty_.store(true);
  if (!as_counted) return Error("rindex model: the observation was not the one counted ahead");
  log::debug(kTarget, "rindex observe",
             {{"texts", n},
              {"compute_ms", compute_ms},
              {"apply_ms", apply_ms},
              {"cap_ms", cap_ms},
              {"vocab", model_.vocab.len()}});
  return ok_status();
}

std::string RandomIndexingEmbedder::expand_query(std::string_view query) const {
  PoisonRwLock::Read r(model_lock_);
  const std::vector<std::string> terms = query_single_terms(query);
  const std::vector<std::string> candidates = expansion_candidates(model_, terms);
  ExpandCache lists;
  std::vector<std::string> missing;
  {
    PoisonRwLock::Read c(cache_lock_);
    for (const std::string& t : candidates) {
      if (auto it = expand_cache_.find(t); it != expand_cache_.end()) {
        lists[t] = it->second;
      } else {
        missing.push_back(t);
      }
    }
  }
  if (!missing.empty()) {
    std::vector<Neighbours> found = model_.nearest_many(missing);
    PoisonRwLock::Write c(cache_lock_);
    if (!expand_cache_.empty() && expand_cache_.size() + missing.size() >= kExpandCacheLimit) {
      expand_cache_.clear();
    }
    for (size_t i = 0; i < missing.size(); ++i) {
      expand_cache_.insert_or_assign(missing[i], found[i]);
      lists[missing[i]] = std::move(found[i]);
    }
    expand_dirty_.store(true);
  }
  return build_expanded(query, terms, candidates, lists);
}

std::optional<uint64_t> RandomIndexingEmbedder::texts_seen() const {
  PoisonRwLock::Read r(model_lock_);
  return model_.texts;
}

size_t RandomIndexingEmbedder::expand_cache_size() const {
  PoisonRwLock::Read c(cache_lock_);
  return expand_cache_.size();
}

SnapshotPtr RandomIndexingEmbedder::hold_lookup_tables_from_now() const {
  hold_tables_.store(true);
  // A question's terms are labelled through the calling thread's table: on one 2 MiB page too.
  LabelCache::use_huge_pages_from_now();
  PoisonRwLock::Read r(model_lock_);
  return model_.vocab.base;
}

void RandomIndexingEmbedder::hold_learned(std::span<const std::array<uint8_t, 16>> keys) const {
  PoisonMutex::Guard g(learned_lock_);
  for (const auto& k : keys) {
    if (learned_set_.insert(k).second) learned_.push_back(k);
  }
}

bool RandomIndexingEmbedder::holds_learned(const std::array<uint8_t, 16>& key) const {
  PoisonMutex::Guard g(learned_lock_);
  return learned_set_.contains(key);
}

Status RandomIndexingEmbedder::settle_seen_list() const {
  // Under the list's lock, which a save holds from its append to its model's rename: a mark
  // read here is never that of a save half done.
  KORVANE_ASSIGN_OR_RETURN(SeenListLock list, SeenListLock::take(seen_path_, false));
  // The file this process mapped last, when it is still the one in place; else the file is read.
  std::optional<uint64_t> mark;
  bool known = false;
  if (std::optional<FileIdentity> id = file_identity(path_)) {
    PoisonRwLock::Read r(model_lock_);
    const SnapshotPtr& base = model_.vocab.base;
    if (base && base->identity() == *id && model_.disk_identity == id) {
      mark = base->seen_mark();
      known = true;
    }
  }
  if (!known) mark = model_seen_mark(path_);
  return list.settle(mark, path_);
}

Error lost_model_error(const std::string& path, std::string_view state) {
  return Error(path + ": rindex model file is " + std::string(state) +
                   ", but vectors made with it remain; run `korvane embed` to rebuild the model "
                   "and its vectors",
               state == "missing" ? ErrorKind::kNotFound : ErrorKind::kInvalidData);
}

bool RandomIndexingEmbedder::blank() const {
  return !model_.vocab.base && model_.texts == 0 && model_.vocab.len() == 0;
}

Status RandomIndexingEmbedder::check_stored_vectors() const {
  {
    PoisonRwLock::Read r(model_lock_);
    if (!blank()) return ok_status();
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return lost_model_error(path_, "missing");
    return Error::from_errno("reading " + path_, errno);
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) return lost_model_error(path_, "empty");
  // A model file written since this process opened its (absent) one: opened as `open` opens it,
  // its errors returned, and taken in place of the blank model.
  KORVANE_ASSIGN_OR_RETURN(Ptr now, open_with_cap(data_dir_, model_.cap));
  {
    // Expansions computed from the blank model are empty: dropped before the model lock is taken.
    PoisonRwLock::Write c(cache_lock_);
    expand_cache_ = std::move(now->expand_cache_);
  }
  PoisonRwLock::Write w(model_lock_);
  if (!blank()) return ok_status();
  // The file went again meanwhile (`now` is this thread's alone).
  if (now->blank()) return lost_model_error(path_, "missing");
  model_ = std::move(now->model_);
  return ok_status();
}

Status RandomIndexingEmbedder::save_now() const {
  SnapshotPtr saved;
  {
    PoisonRwLock::Write w(model_lock_);
    std::vector<std::array<uint8_t, 16>> learned;
    {
      PoisonMutex::Guard g(learned_lock_);
      learned = learned_;
    }
    const Model::SeenUpdate update{seen_path_, learned};
    KORVANE_TRY_STATUS(model_.save_snapshot(path_, &update));
    {
      // Keys held since the copy wait for the next save.
      PoisonMutex::Guard g(learned_lock_);
      for (const auto& k : learned) learned_set_.erase(k);
      learned_.erase(learned_.begin(), learned_.begin() + ptrdiff_t(learned.size()));
    }
    // Cleared under the lock: an observation after the release marks the model dirty again.
    dirty_.store(false);
    if (hold_tables_.load()) saved = model_.vocab.base;
  }
  // Copied outside the lock, which lookups wait on: they read the file until the copy is made.
  if (saved) {
    saved->hold_tables();
    saved->hold_word_components();
    saved->map_components();
  }
  {
    PoisonMutex::Guard g(last_save_lock_);
    last_save_ = std::chrono::steady_clock::now();
  }
  save_expand_cache();
  return ok_status();
}

bool RandomIndexingEmbedder::save_due() const {
  if (!save_interval_ || !dirty_.load()) return false;
  PoisonMutex::Guard g(last_save_lock_);
  auto now = std::chrono::steady_clock::now();
  auto elapsed = now > last_save_ ? now - last_save_ : std::chrono::steady_clock::duration(0);
  return elapsed >= *save_interval_;
}

Status RandomIndexingEmbedder::persist() const {
  if (dirty_.load()) return save_now();
  save_expand_cache();
  return ok_status();
}

Status RandomIndexingEmbedder::flush() const {
  save_expand_cache();
  if (!save_interval_) return save_now();
  return ok_status();
}

Status RandomIndexingEmbedder::flush_for_rows() const {
  KORVANE_TRY_STATUS(flush());
  if (!save_interval_) return ok_status();  // saved by the flush
  // With an interval the model waits for it, but not while no model file is there: rows
  // published beside none fail every search of them until a full rebuild, also when this model
  // learned nothing (rows of texts it does not learn from), since it is the one they were made
  // with. A model file written by another process meanwhile is adopted by the save.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_size != 0) return ok_status();
  return save_now();
}

void RandomIndexingEmbedder::save_expand_cache() const {
  if (!expand_dirty_.exchange(false)) return;
  const std::string file = expand_path();
  ExpandCache merged;
  if (Result<std::string> text = read_file(file); text.ok()) {
    if (auto old = decode_expand_cache(*text)) merged = std::move(*old);
  }
  {
    PoisonRwLock::Read c(cache_lock_);
    for (const auto& [term, list] : expand_cache_) merged.insert_or_assign(term, list);
  }
  (void)atomic_write(file, encode_expand_cache(merged));
}

}  // namespace korvane::embed
