#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> watchers;
  // The watcher running now, and on which thread, so that ending its Watch waits for it.
  unsigned long runningId = 0;
  std::thread::id runningOn;
  unsigned long nextId = 1;
  std::vector<std::weak_ptr<State>> children;
  // Values carried for the command's own use, copied to children when they are made.
  std::map<const void*, std::shared_ptr<const void>> values;
  // The parent, kept alive so that cancelling an ancestor still reaches this context when the
  // contexts between them were temporaries; a detached context has none.
  std::shared_ptr<State> parent;
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::shared_ptr<Context::State>> kids;
  {
    std::unique_lock lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    for (auto& w : s->children) {
      if (auto k = w.lock()) kids.push_back(std::move(k));
    }
    s->children.clear();
    s->cv.notify_all();
    // One watcher at a time, each taken out while the lock is held, so a Watch ended meanwhile
    // either removes its watcher before it runs or waits until it has returned.
    while (!s->watchers.empty()) {
      auto it = s->watchers.begin();
      std::function<void()> fn = std::move(it->second);
      s->runningId = it->first;
      s->runningOn = std::this_thread::get_id();
      s->watchers.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      s->runningId = 0;
      s->cv.notify_all();
    }
  }
  for (auto& k : kids) cancelState(k);
}

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto c = std::make_shared<Context::State>();
  c->parent = parent;
  bool cancelled;
  {
    std::lock_guard lock(parent->mu);
    cancelled = parent->cancelled;
    c->deadline = parent->deadline;
    c->values = parent->values;
    if (!cancelled) {
      // Drop links to children that are gone, so long-lived parents do not grow.
      std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent->children.push_back(c);
    }
  }
  if (cancelled) c->cancelled = true;
  return c;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return Context(child(state_)); }

Context Context::withDeadline(Clock::time_point deadline) const {
  auto c = child(state_);
  if (!c->deadline || deadline < *c->deadline) c->deadline = deadline;
  return Context(std::move(c));
}

Context Context::detached() const {
  auto c = std::make_shared<State>();
  return Context(std::move(c));
}

Context Context::withValue(const void* key, std::shared_ptr<const void> value) const {
  auto c = child(state_);
  std::lock_guard lock(c->mu);
  c->values[key] = std::move(value);
  return Context(std::move(c));
}

std::shared_ptr<const void> Context::value(const void* key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->values.find(key);
  return it == state_->values.end() ? nullptr : it->second;
}

void Context::cancel() const { cancelState(state_); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->cancelled && state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return ErrCanceled;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::sleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  bool deadlineFirst = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    deadlineFirst = true;
  }
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  if (state_->cancelled) return false;
  if (deadlineFirst) return Clock::now() < *state_->deadline;
  return true;
}

Context::Watch::~Watch() { reset(); }

Context::Watch& Context::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Watch::reset() {
  if (!state_) return;
  auto s = std::static_pointer_cast<State>(std::move(state_));
  state_.reset();
  std::unique_lock lock(s->mu);
  s->watchers.erase(id_);
  // A callback running on another thread finishes before its Watch is gone; one that ends its
  // own Watch does not wait for itself.
  s->cv.wait(lock, [&] { return s->runningId != id_ || s->runningOn == std::this_thread::get_id(); });
  id_ = 0;
}

Context::Watch Context::onCancel(std::function<void()> fn) const {
  Watch w;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      w.id_ = state_->nextId++;
      state_->watchers.emplace(w.id_, std::move(fn));
      w.state_ = state_;
      return w;
    }
  }
  fn();
  return w;
}

struct SignalScope::Impl {
  sigset_t set{};
  sigset_t previous{};
  std::atomic<bool> stop{false};
  std::thread waiter;
};

SignalScope::SignalScope(const Context& ctx) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->previous);
  Impl* impl = impl_.get();
  impl_->waiter = std::thread([impl, ctx] {
    while (!impl->stop.load()) {
      timespec tick{0, 50'000'000};
      int sig = sigtimedwait(&impl->set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) ctx.cancel();
    }
  });
}

SignalScope::~SignalScope() {
  impl_->stop.store(true);
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

}  // namespace vesk
