#include "embed/model_file_id.h"

#include <gtest/gtest.h>

namespace korvane::embed {
namespace {

TEST(ModelFileIdTest, SafeIdsStayAndOthersGetAHashSuffix) {
  struct Case {
    std::string_view id, want;
  };
  // Suffixes: the first 8 hex digits of b3sum of the whole id.
  const Case cases[] = {
      {"rindex-v2", "rindex-v2"},
      {"hash-v1", "hash-v1"},
      {"http:text-embedding-3-small", "http:text-embedding-3-small"},
      {"http:BAAI.bge+m3_v1", "http:BAAI.bge+m3_v1"},
      {"http:../../../../x", "http:.._.._.._.._x-1a886b16"},
      {"http:org/model", "http:org_model-eafb01c2"},
      {"http:a/b", "http:a_b-99c92eda"},
      {"http:a b", "http:a_b-a7c0b332"},
      {"..", "..-ee7fc388"},
      {"", "-af1349b9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string got = model_file_id(c.id);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
  // Ids that differ only in unsafe bytes keep apart.
  EXPECT_NE(model_file_id("http:a/b"), model_file_id("http:a b"));
  EXPECT_NE(model_file_id("http:a/b"), model_file_id("http:a%b"));
}

}  // namespace
}  // namespace korvane::embed
