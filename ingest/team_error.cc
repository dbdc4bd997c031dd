/*
 * Turns an OverlayError into text and into a general Error. message() gives the client-facing
 * wording for each kind, and debug() a quoted form. to_error() maps each kind to an ErrorKind and
 * attaches the value, so OverlayError::of can find it again.
 */
#include "ingest/team_error.h"

#include <cstdio>

#include "core/quoting.h"

namespace korvane::ingest {

std::string OverlayError::message() const {
  switch (kind) {
    case Kind::kUnknownRepo:
      return "unknown repo '" + value + "': not registered on this server";
    case Kind::kUnknownBase:
      return "base commit " + value + " is not on the server (push it, or wait for the next sync)";
    // kInvalid leaves the switch so its carried message is returned as it stands.
    case Kind::kInvalid:
      break;
  }
  return value;
}

std::string OverlayError::debug() const {
  std::string_view name = kind == Kind::kUnknownRepo   ? "UnknownRepo("
                          : kind == Kind::kUnknownBase ? "UnknownBase("
                                                       : "Invalid(";
  return std::string(name) + debug_quote(value) + ")";
}

Error OverlayError::to_error() const {
  ErrorKind error_kind = kind == Kind::kUnknownRepo   ? ErrorKind::kNotFound
                         : kind == Kind::kUnknownBase ? ErrorKind::kOther
                                                      : ErrorKind::kInvalidInput;
  return Error(message(), error_kind).with_detail(*this);
}

}  // namespace korvane::ingest
