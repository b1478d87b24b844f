#pragma once
// Errors are values: a cheap handle to an immutable node with a message and the causes it wraps.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace corvantis::base {

class Error;

// Extra typed data an error may carry (found with As<T>).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;  // success

  // A new error with a message and no causes; each call makes a distinct identity.
  static Error New(std::string message);
  // An error with a message wrapping the given causes (each stays matchable).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // An error carrying a typed payload (for As<T>).
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           std::vector<Error> causes = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  const ErrorPayload* Payload() const;

  // Identity: two handles are equal when they refer to the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  std::shared_ptr<const Node> node_;
};

// Is reports whether target is err itself or any cause at any depth.
bool Is(const Error& err, const Error& target);

// As finds the first payload of type T along the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.Payload())) return p;
  for (const auto& c : err.Causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Join holds all non-empty errors; the message is their messages on separate lines.
Error Join(std::vector<Error> errs);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// For the last catch of a thread: the text of the exception being handled ("unknown exception"
// for one that is not a std::exception). Only valid inside a catch block.
std::string CaughtText();

}  // namespace corvantis::base
