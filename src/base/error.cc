/*
 * Builds the nodes behind plain, wrapped and context errors; a wrapper holds its cause, so text()
 * and as<T>() work inwards from the outermost context.
 */
#include "base/error.h"

namespace base {
namespace {

class messageError final : public errorNode {
 public:
  explicit messageError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

class wrappedError final : public errorNode {
 public:
  wrappedError(std::string context, error cause)
      : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string text() const override { return context_ + ": " + cause_.text(); }
  // The raw pointer stays valid while this node lives, because cause_ shares ownership; an empty
  // cause gives nullptr, which ends the walk.
  const errorNode* unwrap() const override { return cause_.node().get(); }

 private:
  std::string context_;
  error cause_;
};

}  // namespace

error newError(std::string message) { return makeError<messageError>(std::move(message)); }

error wrapError(std::string context, error cause) {
  return makeError<wrappedError>(std::move(context), std::move(cause));
}

error canceledError() {
  // Built on the first call; later calls share this one immutable node.
  static const error e = makeError<canceledErrorNode>();
  return e;
}

error deadlineExceededError() {
  static const error e = makeError<deadlineExceededErrorNode>();
  return e;
}

}  // namespace base
