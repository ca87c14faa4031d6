/*
 * Shares one mutex-guarded state among the copies of a context and passes cancellation down a tree
 * of such states. A child holds its parent strongly while a parent holds its children weakly, so
 * no ownership cycle forms. Cancellation sets the flag once, wakes the waiters, runs the callbacks
 * and then goes on to the children.
 */
#include "util/context.h"

#include <algorithm>

namespace nolvo {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool cancellable = true;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // Keeps the chain of ancestors alive for as long as a descendant is: a context derived from a temporary
  // would otherwise lose its link to the root and never learn of the root's cancellation.
  std::shared_ptr<State> parent;

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> toRun;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // Checked under the lock, so one caller at most gets past it and no callback runs twice; the
      // root stops here every time.
      if (cancelled || !cancellable) return;
      cancelled = true;
      toRun.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    // Runs with the lock released: a callback may end a registration or call Cancelled() on this
    // context, which takes the same non-recursive mutex.
    for (auto& [id, cb] : toRun) cb();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
};

// The source is left with a null state_, which Reset() takes as nothing to undo.
Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// Does not wait for a callback that Cancel() has already taken off the list; that one may still
// run after this returns.
void Context::Registration::Reset() {
  if (!state_) return;
  if (auto ctx = state_->ctx.lock()) {
    std::lock_guard lock(ctx->mu);
    std::erase_if(ctx->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
}

Context Context::Background() {
  // Never destroyed: a thread still running while the program exits may ask for it after the statics are gone.
  static const auto* const root = new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  if (parent.state_->cancellable) {
    child->parent = parent.state_;
    // Checking and linking share one lock, so a concurrent cancel either finds the child in the
    // list or is seen here.
    std::unique_lock lock(parent.state_->mu);
    if (parent.state_->cancelled) {
      child->cancelled = true;
    } else {
      // Without this sweep a long-lived parent would gather a dead entry for each short-lived
      // child.
      std::erase_if(parent.state_->children, [](const auto& w) { return w.expired(); });
      parent.state_->children.push_back(child);
    }
  }
  return Context(child);
}

void Context::Cancel() const { state_->Cancel(); }

bool Context::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

Context::Registration Context::OnCancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.id_ = state_->nextId++;
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->ctx = state_;
      state_->callbacks.emplace_back(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

}  // namespace nolvo
