// Error values and results.
//
// An `error` is either empty (no error) or a chain of nodes, each with a text of its own and an
// optional cause; it prints Go-style, context first: "failed to read response: <cause>".
// Typed errors derive from `errorNode`; `error::as<T>()` finds one anywhere in the chain (like
// Go's errors.As), so callers never inspect message text. Errors are immutable and cheap to
// copy; they can be handed between threads freely.
//
//   base::error err = base::wrapError("failed to fetch dashboards", cause);
//   if (const auto* up = err.as<upstreamHTTPError>()) { ... up->status ... }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// One link of an error chain. Subclass it for errors that carry data.
class errorNode {
 public:
  virtual ~errorNode() = default;
  // The full text of this node including its causes.
  virtual std::string text() const = 0;
  // The next node of the chain, or nullptr.
  virtual const errorNode* unwrap() const { return nullptr; }
};

class error {
 public:
  error() = default;
  explicit error(std::shared_ptr<const errorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The Go-style text ("" for no error).
  std::string text() const { return node_ ? node_->text() : std::string(); }

  // The first node of type T in the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const errorNode* n = node_.get(); n != nullptr; n = n->unwrap()) {
      if (const auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

  const std::shared_ptr<const errorNode>& node() const { return node_; }

 private:
  std::shared_ptr<const errorNode> node_;
};

// A plain error with a message.
error newError(std::string message);

// "context: cause". The cause stays findable with as<T>().
error wrapError(std::string context, error cause);

// Builds a typed error node.
template <class T, class... Args>
error makeError(Args&&... args) {
  return error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// The error of an operation cut short by its context.
error canceledError();          // "context canceled"
error deadlineExceededError();  // "context deadline exceeded"

// Marker types for the two context errors, for as<T>().
class canceledErrorNode final : public errorNode {
 public:
  std::string text() const override { return "context canceled"; }
};
class deadlineExceededErrorNode final : public errorNode {
 public:
  std::string text() const override { return "context deadline exceeded"; }
};

// A value of T or an error.
template <class T>
class result {
 public:
  result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  result(error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or an empty error when ok().
  error err() const { return ok() ? error() : std::get<1>(v_); }

 private:
  std::variant<T, error> v_;
};

}  // namespace base
