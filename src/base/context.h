// The process context: cancellation and an optional deadline, shared by copies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vesk {

inline const Error ErrCanceled = Error::fixed("context canceled");
inline const Error ErrDeadlineExceeded = Error::fixed("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline until cancel() is called on it.
  static Context background();

  // A child cancelled with this one, that can also be cancelled on its own.
  Context withCancel() const;
  // A child that is also done when the deadline passes (the earlier deadline wins).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // A context that ignores this one's cancellation: for rollbacks and lock releases.
  Context detached() const;

  // Cancels this context and every child made from it.
  void cancel() const;
  // Whether the context is cancelled or its deadline has passed.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; undefined use before (returns ErrCanceled).
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // A child that also carries value under key (the address of an object the caller owns, so
  // keys never collide). Children made from it see the value; detached() contexts do not.
  Context withValue(const void* key, std::shared_ptr<const void> value) const;
  // The value the context carries under key, or nullptr.
  std::shared_ptr<const void> value(const void* key) const;

  // Sleeps for d or until the context is done; returns false when it is done.
  bool sleepFor(Clock::duration d) const;

  // Calls fn once when the context is cancelled (at once if it already is), on the cancelling
  // thread. The returned handle unregisters it when destroyed or assigned over, and then waits
  // for a call of fn already running on another thread to return. Deadlines do not call fn;
  // callers that wait use the deadline themselves.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Watch& operator=(Watch&& o) noexcept;
    ~Watch();

   private:
    friend class Context;
    void reset();
    std::shared_ptr<void> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Watch onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels ctx when the process receives SIGINT or SIGTERM, for as long as the scope lives.
// The signals are taken by a thread of its own (nothing runs in a signal handler), and the
// previous signal handling is restored when the scope ends, on every way out.
class SignalScope {
 public:
  explicit SignalScope(const Context& ctx);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
