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

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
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
