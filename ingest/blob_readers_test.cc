#include "ingest/blob_readers.h"

#include <sstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ingest/test_util.h"

namespace korvane::ingest {
namespace {

using testing::read_whole;
using testing::sh;
using testing::TempDir;
using testing::write_file;

// Several threads read every blob of a repository at once, each read with a handle of its own:
// every read gives its blob's bytes, and a missing object is an error that costs no handle.
TEST(BlobReaders, ThreadsAtOnceReadEveryBlob) {
  TempDir dir;
  const std::string repo = dir / "repo";
  constexpr size_t kBlobs = 24;
  std::vector<std::string> contents;
  std::string files;
  for (size_t i = 0; i < kBlobs; ++i) {
    contents.push_back("blob " + std::to_string(i) + "\n" + std::string(i * 1000, char('a' + i)));
    write_file(repo + "/f" + std::to_string(i), contents.back());
    files += " f" + std::to_string(i);
  }
  sh(repo, "git init -q . && git hash-object -w" + files + " > ../ids");
  std::vector<GitOid> ids;
  std::istringstream lines(read_whole(dir / "ids"));
  for (std::string hex; std::getline(lines, hex);) ids.push_back(*GitOid::from_hex(hex));
  ASSERT_EQ(ids.size(), kBlobs);

  auto first = GitRepo::open(repo);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  BlobReaders blobs(repo, *first);
  constexpr size_t kThreads = 4, kRounds = 5;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<char> missing_failed(kThreads, 0);  // not vector<bool>: one flag per thread
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < kBlobs; ++i) {
          auto bytes = blobs.read_blob(ids[(i + t) % kBlobs]);
          got[t].push_back(bytes.ok() ? *bytes : "error: " + bytes.error().to_string());
        }
      }
      missing_failed[t] = !blobs.read_blob(*GitOid::from_hex(std::string(40, '0'))).ok();
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), kRounds * kBlobs);
    for (size_t k = 0; k < got[t].size(); ++k)
      EXPECT_EQ(got[t][k], contents[(k % kBlobs + t) % kBlobs]) << "thread " << t << " read " << k;
    EXPECT_TRUE(missing_failed[t]);
  }
  EXPECT_EQ(*blobs.read_blob(ids[0]), contents[0]);
}

}  // namespace
}  // namespace korvane::ingest
