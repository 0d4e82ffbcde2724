// Errors and results.
//
// Every fallible operation returns Result<T> (a tl::expected<T, Error>). An Error
// carries a kind, a message that names the failed step, and optionally the
// error it wraps. Message() yields the whole chain in Go's "%w" style:
// "load config: open file: permission denied".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace veltrix {

enum class ErrorKind {
  kOther,
  kNotFound,
  kTimeout,
  kCancelled,
  kInvalidInput,
  kPermission,
  kExists,
  kUnavailable,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : kind_(kind), text_(std::move(message)) {}

  // Wraps `cause`: the message becomes "<message>: <cause message>" (an empty
  // message keeps the cause's text alone).
  static Error Wrap(std::string message, const Error& cause);
  static Error Wrap(std::string message, const Error& cause, ErrorKind kind);

  ErrorKind kind() const { return kind_; }
  // The full text, the causes included.
  const std::string& message() const { return text_; }
  const std::string& Message() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Dropping one unread is
// a compile error (-Werror=unused-result): a caller handles it, returns it,
// or says why it may go with a `(void)` cast.
template <typename T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

[[nodiscard]] inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
[[nodiscard]] inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Errorf-style construction: Errf("read %s", path).
template <typename... Args>
Error Errf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), kind);
}

// Go's fmt.Errorf("step: %w", err): the step text, ": " and the cause's text;
// the cause stays attached and its kind is inherited.
inline Error Wrapf(const Error& cause, std::string step) { return Error::Wrap(std::move(step), cause); }

inline Error Error::Wrap(std::string message, const Error& cause) {
  return Wrap(std::move(message), cause, cause.kind());
}

inline Error Error::Wrap(std::string message, const Error& cause, ErrorKind kind) {
  Error e;
  e.kind_ = kind;
  if (message.empty()) {
    e.text_ = cause.text_;
  } else {
    e.text_ = std::move(message) + ": " + cause.text_;
  }
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

inline bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace veltrix

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing
// function (which must return a Result). On success yields the value (GNU
// statement expression; g++ and clang both accept it).
#define VELTRIX_TRY_CONCAT_(a, b) a##b
#define VELTRIX_TRY_NAME_(n) VELTRIX_TRY_CONCAT_(veltrix_try_, n)
#define TRY(...)                                                          \
  __extension__({                                                        \
    auto&& VELTRIX_TRY_NAME_(__LINE__) = (__VA_ARGS__);                   \
    if (!VELTRIX_TRY_NAME_(__LINE__)) {                                   \
      return ::tl::unexpected<::veltrix::Error>(                          \
          std::move(VELTRIX_TRY_NAME_(__LINE__)).error());                \
    }                                                                     \
    std::move(*VELTRIX_TRY_NAME_(__LINE__));                              \
  })
// TRYV(expr): the same for Result<void>.
#define TRYV(...)                                                         \
  do {                                                                    \
    auto&& VELTRIX_TRY_NAME_(__LINE__) = (__VA_ARGS__);                   \
    if (!VELTRIX_TRY_NAME_(__LINE__)) {                                   \
      return ::tl::unexpected<::veltrix::Error>(                          \
          std::move(VELTRIX_TRY_NAME_(__LINE__)).error());                \
    }                                                                     \
  } while (0)
