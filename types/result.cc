#include "types/result.h"

#include <cerrno>
#include <cstring>

namespace korvane {

Error Error::from_errno(std::string message, int err) {
  Error e(std::strerror(err), err == ENOENT ? ErrorKind::kNotFound
                              : err == EEXIST ? ErrorKind::kAlreadyExists
                                              : ErrorKind::kIo,
          err);
  e.context(std::move(message));
  return e;
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace korvane
