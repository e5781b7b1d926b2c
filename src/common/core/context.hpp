#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/core/duration.hpp"
#include "common/core/error.hpp"

namespace trevask {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The two reasons a context ends.
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;

namespace detail {
struct ContextState;
const std::shared_ptr<ContextState>& stateOf(const Context& ctx);
Context makeContext(std::shared_ptr<ContextState> state);
}  // namespace detail

// A key for values carried by a context. Keys are compared by address, so a key declared in
// one component can never collide with another's, whatever its name.
template <class T>
class ContextKey {
 public:
    explicit constexpr ContextKey(std::string_view name) : name_(name) {}
    ContextKey(const ContextKey&) = delete;
    ContextKey& operator=(const ContextKey&) = delete;
    std::string_view Name() const { return name_; }

 private:
    std::string_view name_;
};

// Unregisters a callback given to Context::OnDone when destroyed or reset.
class CallbackHandle {
 public:
    CallbackHandle() = default;
    CallbackHandle(std::weak_ptr<detail::ContextState> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    CallbackHandle(CallbackHandle&& other) noexcept;
    CallbackHandle& operator=(CallbackHandle&& other) noexcept;
    CallbackHandle(const CallbackHandle&) = delete;
    CallbackHandle& operator=(const CallbackHandle&) = delete;
    ~CallbackHandle() { Reset(); }

    void Reset();

 private:
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
};

// Cancellation, a deadline and request-scoped values, passed to every operation that may block.
// A tree: a context ends when it is cancelled, when its deadline passes, or when its parent
// ends. Copies share the same state. Thread-safe.
class Context {
 public:
    // The root: never cancelled, no deadline, no values.
    static Context Background();

    // True once the context has ended.
    bool Done() const;
    // No error while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
    Error Err() const;
    std::optional<SteadyTime> Deadline() const;

    // Blocks until the context ends or the time passes; true when the context ended first.
    bool WaitUntil(SteadyTime until) const;
    bool WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }
    // Blocks until the context ends. Never returns for Background().
    void Wait() const;

    template <class T>
    const T* Value(const ContextKey<T>& key) const;

    // Runs fn once when the context ends: on the cancelling thread, or at once on this thread
    // when the context has already ended. fn must not block.
    [[nodiscard]] CallbackHandle OnDone(std::function<void()> fn) const;

 private:
    friend const std::shared_ptr<detail::ContextState>& detail::stateOf(const Context& ctx);
    friend Context detail::makeContext(std::shared_ptr<detail::ContextState> state);

    explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    const void* findValue(const void* key) const;

    std::shared_ptr<detail::ContextState> state_;
};

// Ends the context it was made with; calling it again does nothing.
class CancelFunc {
 public:
    CancelFunc() = default;
    explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    void operator()() const;

 private:
    std::shared_ptr<detail::ContextState> state_;
};

struct CancelableContext {
    Context ctx;
    CancelFunc cancel;
};

// Cancels on scope exit, like Go's "defer cancel()".
class ScopedCancel {
 public:
    explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
    ScopedCancel(const ScopedCancel&) = delete;
    ScopedCancel& operator=(const ScopedCancel&) = delete;
    ~ScopedCancel() { cancel_(); }

 private:
    CancelFunc cancel_;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);

namespace detail {
Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
    return detail::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// The same with a value already shared (for instance a member of a larger shared record),
// which is not copied.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<const T> value) {
    return detail::withValue(parent, &key, std::move(value));
}

// Sleeps for d unless the context ends first; true when the whole duration passed.
bool SleepFor(const Context& ctx, Duration d);

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
}

}  // namespace trevask
