// Errors as values. An Error is an immutable, cheaply copied handle: a message, an optional cause (so that a
// wrapped error reads "message: cause"), an identity that fixed error values are compared by, and an optional
// typed payload (for example a service's error response) that callers can look for with As<T>().
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace nolvo {

class Error {
 public:
  // A new error with the given message; its identity is its own.
  explicit Error(std::string message);

  // A fixed error value, compared with Is(). Declare them as `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose message is `context` and whose cause is `cause`; its text reads "context: cause text".
  static Error Wrap(std::string context, const Error& cause);

  // A new error that carries a typed payload, found later with As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // An error like Wrap(context, cause) that also carries a typed payload, found later with As<T>().
  template <typename T>
  static Error WrapWithPayload(std::string context, const Error& cause, T payload) {
    Error e = Wrap(std::move(context), cause);
    e.node_->payload = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // The full text, causes included.
  std::string Text() const;
  // The message of this link alone.
  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or one of its causes is `target` (identity, not text).
  bool Is(const Error& target) const;

  // The first payload of type T along the cause chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->node_->payload) {
        if (const T* p = std::any_cast<T>(e->node_->payload.get())) return p;
      }
    }
    return nullptr;
  }

  bool SameIdentity(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const std::any> payload;
  };
  std::shared_ptr<Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// A value or the error that kept it from being made. Marked [[nodiscard]] so that a result nobody looks at fails
// the build; where dropping one is right, say why and pass it to IgnoreError().
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Comparison with a value, as std::expected has it. Declared here so that `value == result` takes this one
  // instead of trying the base's value comparison with this derived type as the value, which does not compile.
  template <typename U>
  requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>) friend bool operator==(const Result& result,
                                                                                     const U& value) {
    return result.has_value() && bool(*result == value);
  }
};
using Status = Result<void>;

inline Status Ok() { return {}; }

// Drops a result on purpose, the one way to do so: `reason` says why its error does not matter there (it has been
// logged already, the next pass tries again, ...), for the reader of the call.
template <typename T>
void IgnoreError(const Result<T>&, std::string_view reason) {
  static_cast<void>(reason);
}

// Shorthands that read like the code they replace: `return Fail("bad {}", x);`
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }

template <typename... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause));
}

}  // namespace nolvo

template <>
struct fmt::formatter<nolvo::Error> : fmt::formatter<std::string_view> {
  auto format(const nolvo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
