// Test helpers: a data folder with shards and the vector and BM25 planes of one model written
// straight through the segment writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embed/bm25_segment.h"
#include "embed/embedder.h"
#include "embed/vec_index.h"
#include "query/test_index.h"

namespace korvane::query::testing {

// One chunk row: its file, its lines and the text that is embedded and scored for it.
struct TestChunk {
  std::string repo;
  std::string path;
  uint32_t start = 1;
  uint32_t end = 1;
  std::string text;
};

// Writes the twin segments `<root>/vec/<stem>.vrvec` and `<root>/bm25/<stem>.vrbm25` of the
// chunks, embedded by `embedder`. `stem` defaults to the model id (the base segment).
inline void write_planes(const std::string& root, const embed::Embedder& embedder,
                         const std::vector<TestChunk>& chunks, std::string stem = "") {
  if (stem.empty()) stem = embedder.model_id();
  std::filesystem::create_directories(root + "/vec");
  std::filesystem::create_directories(root + "/bm25");
  std::vector<std::string> texts;
  for (const TestChunk& c : chunks) texts.push_back(c.text);
  auto vecs = embedder.embed(texts);
  ASSERT_TRUE(vecs.ok());
  std::vector<std::pair<embed::VecRowMeta, std::vector<float>>> rows;
  std::vector<std::pair<std::string, std::string>> bm25_rows;
  for (size_t i = 0; i < chunks.size(); ++i) {
    embed::VecRowMeta m;
    m.repo = chunks[i].repo;
    m.path = chunks[i].path;
    m.start = chunks[i].start;
    m.end = chunks[i].end;
    rows.emplace_back(m, (*vecs)[i]);
    const std::string& t = chunks[i].text;
    size_t lf = t.find('\n');
    bm25_rows.emplace_back(t.substr(0, lf), lf == std::string::npos ? "" : t.substr(lf + 1));
  }
  ASSERT_TRUE(
      embed::VecIndex::create_segment(root + "/vec/" + stem + ".vrvec", embedder.dim(), rows).ok());
  ASSERT_TRUE(embed::ChunkBm25::create_path(root + "/bm25/" + stem + ".vrbm25", bm25_rows).ok());
}

}  // namespace korvane::query::testing
