#include "util/error.h"

namespace nolvo {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::Wrap(std::string context, const Error& cause) {
  Error e(std::move(context));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::Text() const {
  std::string text = node_->message;
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    // A link with an empty message (a pure carrier of identity or payload) adds nothing to the text, at the top
    // of the chain too.
    if (c->Message().empty()) continue;
    if (!text.empty()) text += ": ";
    text += c->Message();
  }
  return text;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

}  // namespace nolvo
