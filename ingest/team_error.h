// The failures of a team overlay update that its caller tells apart from every other error: the
// HTTP route answers each variant with a status of its own and anything else as a server error.
#pragma once

#include <string>

#include "types/result.h"

namespace korvane::ingest {

struct OverlayError {
  enum class Kind {
    kUnknownRepo,  // carries the repository name; not found
    kUnknownBase,  // carries the lower-cased base id; a conflict the client can resolve by pushing
    kInvalid,      // carries the whole message; a bad request
  };
  Kind kind = Kind::kInvalid;
  std::string value;

  static OverlayError unknown_repo(std::string repo) {
    return {Kind::kUnknownRepo, std::move(repo)};
  }
  static OverlayError unknown_base(std::string base) {
    return {Kind::kUnknownBase, std::move(base)};
  }
  static OverlayError invalid(std::string message) { return {Kind::kInvalid, std::move(message)}; }

  // "unknown repo '<name>': not registered on this server", "base commit <id> is not on the
  // server (push it, or wait for the next sync)", or the carried message.
  std::string message() const;
  // The variant's name and the carried text quoted: UnknownBase("ab12…").
  std::string debug() const;

  // An Error with message() as its message that carries this value; OverlayError::of finds it
  // again through any contexts added later.
  Error to_error() const;
  static const OverlayError* of(const Error& error) { return error.detail<OverlayError>(); }

  bool operator==(const OverlayError&) const = default;
};

}  // namespace korvane::ingest
