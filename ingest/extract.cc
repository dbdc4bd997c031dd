#include "ingest/extract.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/grams.h"
#include "core/log.h"
#include "symbols/extract.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kSkipUnknown = "skip: unknown language";
constexpr std::string_view kSkipContentCap = "skip: >4MiB";
constexpr std::string_view kSkipTextCap = "skip: text file over the cap";
constexpr std::string_view kSkipBinary = "skip: binary";
constexpr std::string_view kNoteParseCutOff = "no symbols: the parse ran out of time";

// Contents of a programming language from this size on have their grams taken on a thread of
// their own while they are parsed: a parse that long pays for the thread.
constexpr size_t kGramsThreadBytes = 256u << 10;

// Joins the thread, if it runs, when leaving the scope (also by an exception).
struct JoinOnExit {
  std::thread& thread;
  ~JoinOnExit() {
    if (thread.joinable()) thread.join();
  }
};

bool is_marked(std::string_view content) {
  return content.starts_with(kNameOnlyMarker) || content.starts_with(kPdfMarker);
}

}  // namespace

std::optional<PreparedDoc> prepare_doc(SourceFile& file, const cas::Cas& cache) {
  Classification c = classify(file.path, file.content);
  if (!c.skip.empty()) {
    log::debug("korvane_ingest", c.skip, {{"path", file.path}});
    return std::nullopt;
  }
  PreparedDoc doc;
  doc.meta.path = std::move(file.path);
  doc.meta.blob = BlobId::from_content(file.content);
  doc.meta.repo_id = 0;
  doc.meta.size = uint32_t(file.content.size());
  doc.meta.lang = c.lang;
  // The cache is keyed by content alone: the same bytes first extracted under a path of another
  // language carry that language's symbols, so such an entry does not serve this document.
  if (auto hit = cache.get(doc.meta.blob); hit && hit->lang == c.lang) {
    doc.artifact = std::move(*hit);
    doc.cached = true;
  } else {
    // A large file's grams are taken on a thread of their own while it is parsed.
    std::exception_ptr grams_failed;
    std::thread grams_thread;
    JoinOnExit join{grams_thread};
    if (c.lang != Lang::kText && file.content.size() >= kGramsThreadBytes) {
      try {
        grams_thread = std::thread([&] {
          try {
            doc.artifact.grams = grams::extract(file.content);
          } catch (...) {
            grams_failed = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread: the grams are taken after the symbols.
      }
    }
    if (!grams_thread.joinable()) doc.artifact.grams = grams::extract(file.content);
    if (c.lang != Lang::kText) {
      symbols::SymbolsAndCalls sc = symbols::extract(c.lang, doc.meta.path, file.content);
      doc.artifact.symbols = std::move(sc.symbols);
      doc.artifact.calls = std::move(sc.calls);
      if (sc.parse_cut_off) {
        log::warn("korvane_ingest", kNoteParseCutOff,
                  {{"path", doc.meta.path}, {"bytes", file.content.size()}});
      }
    }
    if (grams_thread.joinable()) {
      grams_thread.join();
      if (grams_failed) std::rethrow_exception(grams_failed);
    }
    // The artifact is kept until the shard is written, and its vectors were reserved ahead or
    // grew by doubling: cut to size, a first index does not hold that spare room for every
    // document at once.
    doc.artifact.grams.shrink_to_fit();
    doc.artifact.symbols.shrink_to_fit();
    doc.artifact.calls.shrink_to_fit();
    doc.artifact.size = doc.meta.size;
    doc.artifact.lang = c.lang;
    if (Status st = cache.put(doc.meta.blob, doc.artifact); !st.ok()) {
      log::warn("korvane_ingest", "CAS put failed",
                {{"path", doc.meta.path}, {"error", st.error().to_string()}});
    }
  }
  doc.content = std::move(file.content);
  return doc;
}

std::optional<std::string_view> skip_before_reading(Lang path_lang, uint64_t size) {
  if (path_lang == Lang::kUnknown) {
    // Only a marked entry of an unknown path is indexed, and a marker needs 16 bytes at least.
    // Beyond the content cap it is skipped either way (as ">4MiB" when it is marked).
    if (size < kPdfMarker.size() || size > kContentCap) return kSkipUnknown;
    return std::nullopt;
  }
  if (size > kContentCap) return kSkipContentCap;
  // Text, marked or not, is held to the text cap; other languages only when marked, which
  // takes the content to tell.
  if (path_lang == Lang::kText && size > kTextCap) return kSkipTextCap;
  return std::nullopt;
}

std::optional<std::string_view> skip_before_reading(std::string_view path, uint64_t size) {
  if (is_secret_path(path)) return kSkipUnknown;
  return skip_before_reading(lang_from_path(path), size);
}

Classification classify(std::string_view path, std::string_view content) {
  // Secret files classify as Unknown; they are left out before the marker test as well.
  if (is_secret_path(path)) return {Lang::kUnknown, kSkipUnknown};
  Lang lang = lang_from_path(path);
  size_t n = content.size();
  if (is_marked(content)) {
    if (n > kContentCap) return {Lang::kUnknown, kSkipContentCap};
    lang = Lang::kText;
  } else {
    if (lang == Lang::kUnknown) return {Lang::kUnknown, kSkipUnknown};
    if (n > kContentCap) return {Lang::kUnknown, kSkipContentCap};
  }
  if (lang == Lang::kText && n > kTextCap) return {Lang::kUnknown, kSkipTextCap};
  if (std::memchr(content.data(), 0, std::min(n, kBinaryWindow)) != nullptr)
    return {Lang::kUnknown, kSkipBinary};
  return {lang, {}};
}

std::vector<PreparedDoc> extract_docs(std::vector<SourceFile> docs, const cas::Cas& cache) {
  std::vector<std::optional<PreparedDoc>> slots(docs.size());
  std::atomic<size_t> next{0};
  // Each worker takes the next unclaimed document; results land in their input slot, so the
  // output keeps the input order whatever order the work finishes in.
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < docs.size(); i = next.fetch_add(1))
      slots[i] = prepare_doc(docs[i], cache);
  };
  // Two threads of this call's own (none for no document, one for one), not a shared pool:
  // concurrent calls never wait on each other's work. Should a thread not start, the caller's
  // thread does the remaining work.
  std::vector<std::thread> pool;
  const size_t threads = std::min<size_t>(2, docs.size());
  for (size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      log::warn("korvane_ingest", "extraction thread pool could not start a thread",
                {{"error", e.what()}});
      break;
    }
  }
  if (pool.empty()) work();
  for (std::thread& t : pool) t.join();

  std::vector<PreparedDoc> out;
  size_t kept = 0;
  for (const auto& s : slots) kept += s.has_value();
  out.reserve(kept);
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace korvane::ingest
