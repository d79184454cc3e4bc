// The outcome of a fallible operation: empty on success, otherwise what failed and why.
//
//   if (auto err = step(); err) return wrap(err, "step");
//
// An error is immutable and shared behind a pointer, so a copy stored in a report and read by
// another thread stays valid. Wrapping keeps the cause: the text is "context: cause text".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tw {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A root cause with the given text.
  static Error make(std::string message);
  // A system error: "what: <strerror text in lower case>" (for example
  // "open /x: no such file or directory"); sysErrno() gives errnum back.
  static Error fromErrno(std::string_view what, int errnum);
  // A wrapping error whose text is exactly `text` (already holding the cause's text), keeping
  // `cause` reachable. Used where a message places the cause inside it.
  static Error withCause(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  std::string text() const;
  const Error* cause() const;
  // The errno of the innermost system error, or 0.
  int sysErrno() const;

 private:
  struct Node {
    std::string text;
    int errnum = 0;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Wrapping a success stays a success. The text becomes context + ": " + the cause's text.
Error wrap(Error cause, std::string_view context);

// What a Result built from a success holds instead: a build with assertions stops the program
// there (the fault is the caller's); any other build makes it the failure "internal error: a
// result with neither a value nor an error", so that nobody reads a value that is not there.
Error resultFromSuccess();

// A T, or the Error saying why not. It is never built from a success: `return Error();` or
// `return err;` with an empty `err` is refused (see resultFromSuccess), and so is `return {};`
// (at compile time: ambiguous).
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result holds a value, not an Error");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT: must be a failure
    if (!err_) err_ = resultFromSuccess();
  }
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tw
