#include "app/hooks/judge_context.h"

#include <cstdio>

namespace korvane::hooks {

const query::Engine* JudgeContext::engine() {
  if (!engine_) {
    Result<std::unique_ptr<query::Engine>> e = query::Engine::open(data_dir);
    if (e.ok()) engine_ = std::move(*e);
  }
  return engine_.get();
}

std::string escape_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace korvane::hooks
