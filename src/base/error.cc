/*
 * Builds error values as shared immutable nodes holding a text, a system error number and an
 * optional cause. An Error without a node means success, and its accessors then give an empty
 * text, no cause and 0.
 */
#include "base/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tw {

Error Error::make(std::string message) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), 0, nullptr});
  return e;
}

Error Error::fromErrno(std::string_view what, int errnum) {
  // A capital in second place marks an acronym, which keeps its case; "Broken pipe" becomes
  // "broken pipe".
  std::string msg = std::strerror(errnum);
  // System messages begin in lower case ("no such file or directory").
  if (!msg.empty() && !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1]))))
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  Error e;
  std::string text = what.empty() ? msg : std::string(what) + ": " + msg;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), errnum, nullptr});
  return e;
}

Error Error::withCause(std::string text, Error cause) {
  Error e;
  std::shared_ptr<const Error> c;
  if (cause) c = std::make_shared<const Error>(std::move(cause));
  e.node_ = std::make_shared<const Node>(Node{std::move(text), 0, std::move(c)});
  return e;
}

std::string Error::text() const { return node_ ? node_->text : std::string(); }

const Error* Error::cause() const { return node_ && node_->cause ? node_->cause.get() : nullptr; }

// The outermost nonzero number wins; wrapping stores 0, so the search goes on down the causes.
int Error::sysErrno() const {
  if (!node_) return 0;
  if (node_->errnum) return node_->errnum;
  return node_->cause ? node_->cause->sysErrno() : 0;
}

Error wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  // The text is built first, because the next line moves `cause` away.
  std::string text = std::string(context) + ": " + cause.text();
  return Error::withCause(std::move(text), std::move(cause));
}

Error resultFromSuccess() {
#ifndef NDEBUG
  std::fputs("a Result was built from a success: it holds neither a value nor an error\n", stderr);
  std::abort();
#endif
  return Error::make("internal error: a result with neither a value nor an error");
}

}  // namespace tw
