#include "ingest/extract_stream.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "gtest/gtest.h"
#include "index/shard_writer.h"
#include "ingest/test_util.h"
#include "types/lang.h"

namespace korvane::ingest {
namespace {

using testing::TempDir;

TEST(ExtractionOrder, LargestFirstWithinTheBudgetThenListingOrder) {
  constexpr uint64_t kE = kEarlyDocBytes;
  constexpr uint64_t kB = kEarlyBytes;
  static_assert(kB / 32 >= kE);
  struct Case {
    std::string_view name;
    std::vector<uint64_t> sizes;
    std::vector<size_t> order;
    size_t early;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 0},
      {"all small keep the listing order", {10, kE - 1, 0, 5}, {0, 1, 2, 3}, 0},
      {"large ones first, largest first", {10, kE, 20, 3 * kE, 2 * kE}, {3, 4, 1, 0, 2}, 3},
      {"equal sizes in listing order", {kE, 1, kE, kE}, {0, 2, 3, 1}, 3},
      // 3/4 + 1/4 of the budget fill it; from the first that no longer fits on, all wait their
      // turn.
      {"the budget stops at the first that does not fit",
       {kB / 32, kB / 4 * 3, kB / 8, kB / 4, 5},
       {1, 3, 0, 2, 4},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ListedDoc> docs;
    for (uint64_t s : c.sizes) docs.push_back({"f" + std::to_string(docs.size()) + ".c", s});
    ExtractionOrder o = extraction_order(docs);
    EXPECT_EQ(o.order, c.order);
    EXPECT_EQ(o.early, c.early);
  }
}

class Stream : public testing::CasTest {};

// A listing of sources with some large ones (started first) and some files that extraction
// drops, as the contents they would be read with.
std::vector<SourceFile> mixed_listing() {
  std::vector<SourceFile> files;
  for (int i = 0; i < 700; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string body = "int " + name + "() { return g" + std::to_string(i % 7) + "(); }\n";
    if (i % 37 == 5) body = std::string(kEarlyDocBytes + size_t(i) * 1000, ' ') + body;
    if (i % 50 == 3) body.push_back('\0');  // binary: dropped
    files.push_back({"src/" + name + (i % 11 == 0 ? ".py" : ".c"), body});
  }
  return files;
}

TEST_F(Stream, GivesWhatExtractDocsGivesInListingOrder) {
  std::vector<SourceFile> files = mixed_listing();
  std::vector<ListedDoc> listed;
  for (const SourceFile& f : files) listed.push_back({f.path, f.content.size()});

  std::mutex mu;
  std::vector<size_t> reads;
  std::vector<PreparedDoc> got;
  std::vector<ExtractStream::Samples> samples;
  size_t dropped = 0;
  {
    // One reader: its reads come in the order the stream takes the documents up.
    ExtractLimits one_reader;
    one_reader.readers = 1;
    ExtractStream stream(
        listed,
        [&](size_t i) -> Result<std::string> {
          std::lock_guard<std::mutex> lock(mu);
          reads.push_back(i);
          return files[i].content;
        },
        *cache_, one_reader);
    while (!stream.done()) {
      stream.wait();
      if (auto s = stream.take_samples()) samples.push_back(std::move(*s));
      auto doc = stream.next();
      ASSERT_TRUE(doc.ok()) << doc.error().to_string();
      if (*doc) {
        got.push_back(std::move(**doc));
      } else {
        ++dropped;
      }
    }
  }
  // Every document read once: those the samples come from first, in listing order, then the
  // large ones, largest first, then the others.
  std::vector<size_t> want_reads;
  for (size_t kept = 0; want_reads.size() < files.size() && kept < index::kDictMaxSamples;) {
    const SourceFile& f = files[want_reads.size()];
    if (classify(f.path, f.content).skip.empty()) ++kept;
    want_reads.push_back(want_reads.size());
  }
  const size_t sampled = want_reads.size();
  ASSERT_LT(sampled, files.size());
  for (size_t i : extraction_order(listed).order)
    if (i >= sampled) want_reads.push_back(i);
  EXPECT_EQ(reads, want_reads);

  auto cache = cas::Cas::open(dir_ / "other-cas");
  ASSERT_TRUE(cache.ok());
  std::vector<PreparedDoc> want = extract_docs(files, *cache);
  EXPECT_EQ(got.size() + dropped, files.size());
  ASSERT_EQ(got.size(), want.size());
  // The samples, given once: the start of each of the first documents kept, in listing order.
  ASSERT_EQ(samples.size(), 1u);
  std::string want_bytes;
  std::vector<size_t> want_lengths;
  for (size_t i = 0; i < want.size() && i < index::kDictMaxSamples; ++i) {
    std::string_view c = want[i].content;
    c = c.substr(0, std::min(c.size(), index::kDictMaxSampleLen));
    want_bytes += c;
    want_lengths.push_back(c.size());
  }
  EXPECT_EQ(samples[0].lengths, want_lengths);
  EXPECT_TRUE(samples[0].bytes == want_bytes);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].meta.path);
    EXPECT_EQ(got[i].meta.path, want[i].meta.path);
    EXPECT_EQ(got[i].meta.blob, want[i].meta.blob);
    EXPECT_EQ(got[i].meta.lang, want[i].meta.lang);
    EXPECT_EQ(got[i].content, want[i].content);
    EXPECT_EQ(got[i].artifact.grams, want[i].artifact.grams);
    EXPECT_EQ(got[i].artifact.symbols.size(), want[i].artifact.symbols.size());
    EXPECT_EQ(got[i].artifact.calls.size(), want[i].artifact.calls.size());
  }
}

// Whatever the limits, the stream gives what extract_docs gives. With several workers the
// documents extracted at once stay within the byte budget, and one over the budget (every large
// document of the listing, when the budget is small) is extracted alone; it is still extracted,
// so the stream cannot wait for ever.
TEST_F(Stream, KeepsItsLimitsAndGivesWhatExtractDocsGives) {
  std::vector<SourceFile> files = mixed_listing();
  std::vector<ListedDoc> listed;
  size_t largest = 0;
  for (const SourceFile& f : files) {
    listed.push_back({f.path, f.content.size()});
    largest = std::max(largest, f.content.size());
  }
  auto other = cas::Cas::open(dir_ / "other-cas");
  ASSERT_TRUE(other.ok());
  const std::vector<PreparedDoc> want = extract_docs(files, *other);

  struct Case {
    std::string_view name;
    ExtractLimits limits;
  };
  const Case cases[] = {
      // Read far ahead, so that the workers find many documents ready at once.
      {"four workers, every large document over the budget", {4, 1024, 8u << 20, 8u << 20}},
      {"four workers, every document over the budget", {4, 0, 8u << 20, 8u << 20}},
      {"four workers, nothing read ahead", {4, 1024, 0, 0}},
      {"four workers, a budget that takes the large documents two at a time",
       {4, 2 * largest, 1u << 20, 64u << 10}},
      {"one worker", {1, kExtractBytesInFlight, kEarlyBytes, kReadAheadBytes}},
      {"three readers, nothing read ahead", {4, 1024, 0, 0, 3}},
      {"three readers, one worker, reading far ahead", {1, 1024, 8u << 20, 8u << 20, 3}},
      {"the defaults", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache of its own: every case parses its documents.
    auto cache = cas::Cas::open(dir_ / ("cas-" + std::to_string(&c - cases)));
    ASSERT_TRUE(cache.ok());
    std::vector<PreparedDoc> got;
    ExtractStream::InFlight seen;
    std::mutex mu;
    std::vector<size_t> reads(files.size(), 0);
    {
      ExtractStream stream(
          listed,
          [&](size_t i) -> Result<std::string> {
            std::lock_guard<std::mutex> lock(mu);
            ++reads[i];
            return files[i].content;
          },
          *cache, c.limits);
      while (!stream.done()) {
        stream.wait();
        (void)stream.take_samples();
        auto doc = stream.next();
        ASSERT_TRUE(doc.ok()) << doc.error().to_string();
        if (*doc) got.push_back(std::move(**doc));
      }
      seen = stream.in_flight();
    }
    EXPECT_LE(seen.most_docs, std::max<size_t>(c.limits.workers, 1));
    EXPECT_LE(seen.most_bytes, std::max(c.limits.bytes_in_flight, largest));
    EXPECT_LE(seen.most_docs_over_budget, 1u);
    // The large documents are over a budget this small, and none is skipped.
    if (c.limits.bytes_in_flight < largest) {
      EXPECT_EQ(seen.most_docs_over_budget, 1u);
    }
    // However many read at once, each document is read once.
    EXPECT_EQ(reads, std::vector<size_t>(files.size(), 1));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].meta.path);
      EXPECT_EQ(got[i].meta.path, want[i].meta.path);
      EXPECT_EQ(got[i].meta.blob, want[i].meta.blob);
      EXPECT_EQ(got[i].meta.lang, want[i].meta.lang);
      EXPECT_TRUE(got[i].content == want[i].content);
      EXPECT_TRUE(got[i].artifact == want[i].artifact);
    }
  }
}

TEST_F(Stream, AFailedReadIsGivenAtItsPlace) {
  std::vector<SourceFile> files = mixed_listing();
  std::vector<ListedDoc> listed;
  for (const SourceFile& f : files) listed.push_back({f.path, f.content.size()});
  // One large document (read early) and one small one fail; the earlier in listing order is the
  // one the caller meets.
  const std::set<size_t> failing = {42, 150};
  for (size_t first : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(first);
    std::set<size_t> fail = first == 0 ? failing : std::set<size_t>{150};
    ExtractStream stream(
        listed,
        [&](size_t i) -> Result<std::string> {
          if (fail.count(i)) return Error("cannot read " + files[i].path);
          return files[i].content;
        },
        *cache_);
    size_t at = 0;
    std::optional<Error> error;
    while (!stream.done() && !error) {
      auto doc = stream.next();
      if (!doc.ok()) error = doc.error();
      ++at;
    }
    ASSERT_TRUE(error.has_value());
    size_t want = *fail.begin();
    EXPECT_EQ(at, want + 1);
    EXPECT_EQ(error->message(), "cannot read " + files[want].path);
    // Dropped unfinished: the destructor stops the threads.
  }
}

}  // namespace
}  // namespace korvane::ingest
