#include "ingest/team_error.h"

#include <cstdio>

namespace korvane::ingest {

std::string OverlayError::message() const {
  switch (kind) {
    case Kind::kUnknownRepo:
      return "unknown repo '" + value + "': not registered on this server";
    case Kind::kUnknownBase:
      return "base commit " + value + " is not on the server (push it, or wait for the next sync)";
    case Kind::kInvalid:
      break;
  }
  return value;
}

std::string OverlayError::debug() const {
  std::string out = kind == Kind::kUnknownRepo   ? "UnknownRepo(\""
                    : kind == Kind::kUnknownBase ? "UnknownBase(\""
                                                 : "Invalid(\"";
  for (unsigned char c : value) {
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
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\")";
}

Error OverlayError::to_error() const {
  ErrorKind error_kind = kind == Kind::kUnknownRepo   ? ErrorKind::kNotFound
                         : kind == Kind::kUnknownBase ? ErrorKind::kOther
                                                      : ErrorKind::kInvalidInput;
  return Error(message(), error_kind).with_detail(*this);
}

}  // namespace korvane::ingest
