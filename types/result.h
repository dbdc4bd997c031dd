// Errors as values. An Error carries a message, an optional kind and errno, and the chain of
// causes beneath it; each layer that passes an error up adds one context ("reading /x").
#pragma once

#include <any>
#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

enum class ErrorKind {
  kOther,
  kInvalidData,   // a malformed file or record
  kInvalidInput,  // a bad argument or request
  kNotFound,
  kAlreadyExists,
  kIo,
  kTimedOut,
  kBusy,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int sys_errno = 0)
      : chain_{std::move(message)}, kind_(kind), errno_(sys_errno) {}

  static Error invalid_data(std::string message) {
    return Error(std::move(message), ErrorKind::kInvalidData);
  }
  static Error invalid_input(std::string message) {
    return Error(std::move(message), ErrorKind::kInvalidInput);
  }
  // An error from a failed system call: the message is followed by strerror(err) as a cause.
  static Error from_errno(std::string message, int err);

  // Wraps this error under a new outer message; the old message becomes the first cause.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The messages beneath the outermost one, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }

  // "message: cause: cause".
  std::string to_string() const;

  // Attaches a typed value that a caller can recognise the error by (a domain failure with
  // variants of its own); it stays through every context added later.
  template <typename T>
  Error&& with_detail(T detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  // The attached value when it has type T, else nothing.
  template <typename T>
  const T* detail() const {
    return std::any_cast<T>(&detail_);
  }

 private:
  std::vector<std::string> chain_{std::string()};
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::any detail_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context to the error, if any; a value passes through.
  Result&& context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace korvane

// Returns the error of `expr` (a Result) from the enclosing function.
#define KORVANE_TRY_STATUS(expr)                          \
  do {                                                    \
    auto _korvane_r = (expr);                             \
    if (!_korvane_r.ok()) return std::move(_korvane_r).error(); \
  } while (0)

#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)
// `KORVANE_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define KORVANE_ASSIGN_OR_RETURN(decl, expr) \
  KORVANE_ASSIGN_OR_RETURN_IMPL(KORVANE_CONCAT(_korvane_r_, __LINE__), decl, expr)
#define KORVANE_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  decl = std::move(tmp).value()
