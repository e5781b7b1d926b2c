/*
 * Implements contexts as nodes linked to their parents by shared pointers and, for cancellation,
 * from parent to child by weak ones. Ending a node flows downward through cancel: it records the
 * error, wakes waiters, ends the children, then runs the callbacks. An explicit cancel, the
 * deadline timer, or a caller that notices a passed deadline can each start this, and the first
 * one decides the error. Value nodes have no cancellation state of their own and use that of the
 * nearest cancellable ancestor. cancel holds one node's mu at a time, and none while callbacks
 * run.
 */
#include "common/core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/timers.hpp"

namespace trevask {
namespace detail {

// One node of the context tree. A node either carries a value (and ends with its parent) or
// can be cancelled itself; `canceler` points to the nearest node that can end, or is null under
// Background.
struct ContextState : std::enable_shared_from_this<ContextState> {
    // Owning link: it keeps the ancestors alive, which is what makes the raw canceler pointer
    // valid.
    std::shared_ptr<ContextState> parent;
    ContextState* canceler = nullptr;
    // The earlier of the node's own deadline and the inherited one; empty when there is neither.
    std::optional<SteadyTime> deadline;

    const void* key = nullptr;
    std::shared_ptr<const void> value;

    // Cancellation, only used when canceler == this.
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    Error err;                                            // Guarded by mu.
    // Weak, because a child already owns its parent and a strong link back would keep both alive
    // forever.
    std::vector<std::weak_ptr<ContextState>> children;    // Guarded by mu.
    std::map<uint64_t, std::function<void()>> callbacks;  // Guarded by mu.
    // Starts at 1, since id 0 marks an empty CallbackHandle.
    uint64_t next_callback_id = 1;                        // Guarded by mu.
    uint64_t timer_id = 0;                                // Set once before the node is shared.
};

namespace {

// The first cause wins: a node cancelled before its deadline keeps ErrCanceled when the deadline
// passes later. Swapping the lists out under mu means that each callback runs at most once.
void cancel(const std::shared_ptr<ContextState>& state, const Error& err) {
    std::vector<std::weak_ptr<ContextState>> children;
    std::map<uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state->mu);
        if (state->done.load(std::memory_order_relaxed)) {
            return;
        }
        state->err = err;
        state->done.store(true, std::memory_order_release);
        children.swap(state->children);
        callbacks.swap(state->callbacks);
    }
    state->cv.notify_all();
    // After a deadline error the timer is left alone: if it has yet to fire, it finds the node
    // done or gone and changes nothing.
    if (state->timer_id != 0 && !Is(err, ErrDeadlineExceeded)) {
        DeadlineTimers().Cancel(state->timer_id);
    }
    // mu must be free here, because each child's cancel locks this node at its end to leave the
    // list.
    for (auto& weak : children) {
        if (auto child = weak.lock()) {
            cancel(child, err);
        }
    }
    // Runs in order of registration, without mu, so a callback may query this context or reset its
    // own handle.
    for (auto& [id, fn] : callbacks) {
        fn();
    }
    // Leave the parent's list so that a long-lived parent does not collect dead children.
    if (ContextState* parent = state->parent ? state->parent->canceler : nullptr) {
        std::lock_guard lock(parent->mu);
        std::erase_if(parent->children, [&](const std::weak_ptr<ContextState>& w) {
            auto locked = w.lock();
            return !locked || locked == state;
        });
    }
}

// Ends state once its own deadline passes, from the deadline timers' thread. Until that timer
// fires, Done, Err and the waits check the deadline themselves.
uint64_t watchDeadline(const std::shared_ptr<ContextState>& state, SteadyTime deadline) {
    return DeadlineTimers().After(deadline - SteadyClock::now(),
                                  [weak = std::weak_ptr<ContextState>(state)] {
                                      if (auto locked = weak.lock()) {
                                          cancel(locked, ErrDeadlineExceeded);
                                      }
                                  });
}

// Ends the node when its deadline has passed; true when the node has ended.
bool checkDone(ContextState* c) {
    if (c->done.load(std::memory_order_acquire)) {
        return true;
    }
    if (c->deadline && SteadyClock::now() >= *c->deadline) {
        // cancel locks mu, so checkDone must be called without it.
        cancel(c->shared_from_this(), ErrDeadlineExceeded);
        return true;
    }
    return false;
}

std::shared_ptr<ContextState> background() {
    static const auto state = std::make_shared<ContextState>();
    return state;
}

CancelableContext newCancelable(const Context& parent_ctx,
                                const std::shared_ptr<ContextState>& parent,
                                std::optional<SteadyTime> deadline) {
    auto state = std::make_shared<ContextState>();
    state->parent = parent;
    state->canceler = state.get();
    // Only a deadline earlier than the parent's needs a timer. Under a parent ending in 10s, a
    // child asking for 5s gets its own timer, while one asking for 30s takes the parent's 10s and
    // ends through the parent.
    bool own_deadline = deadline && (!parent_ctx.Deadline() || *deadline < *parent_ctx.Deadline());
    state->deadline = own_deadline ? deadline : parent_ctx.Deadline();
    if (own_deadline) {
        state->timer_id = watchDeadline(state, *deadline);
    }

    if (ContextState* p = parent->canceler) {
        Error parent_err;
        {
            std::lock_guard lock(p->mu);
            if (p->done.load(std::memory_order_relaxed)) {
                parent_err = p->err;
            } else {
                // Drop entries of children that are gone, so the list stays bounded.
                std::erase_if(p->children, [](const auto& w) { return w.expired(); });
                p->children.push_back(state);
            }
        }
        // Done after p->mu is released, since cancel locks the parent again and would deadlock.
        if (parent_err) {
            cancel(state, parent_err);
        }
    }
    // A deadline that has already passed ends the context before the caller receives it.
    checkDone(state.get());
    return {makeContext(state), CancelFunc(state)};
}

}  // namespace

const std::shared_ptr<ContextState>& stateOf(const Context& ctx) {
    return ctx.state_;
}

Context makeContext(std::shared_ptr<ContextState> state) {
    return Context(std::move(state));
}

Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
    const auto& p = stateOf(parent);
    auto state = std::make_shared<ContextState>();
    state->parent = p;
    state->canceler = p->canceler;
    state->deadline = p->deadline;
    state->key = key;
    state->value = std::move(value);
    return makeContext(std::move(state));
}

}  // namespace detail

using detail::ContextState;

// --- CallbackHandle ---

CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
    if (this != &other) {
        Reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Does not wait for a callback in progress: once cancel has taken the list, the erase finds
// nothing and the callback still runs.
void CallbackHandle::Reset() {
    if (id_ == 0) {
        return;
    }
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mu);
        state->callbacks.erase(id_);
    }
    id_ = 0;
    state_.reset();
}

// --- Context ---

Context Context::Background() {
    return detail::makeContext(detail::background());
}

bool Context::Done() const {
    ContextState* c = state_->canceler;
    return c != nullptr && detail::checkDone(c);
}

Error Context::Err() const {
    ContextState* c = state_->canceler;
    if (c == nullptr || !detail::checkDone(c)) {
        return {};
    }
    std::lock_guard lock(c->mu);
    return c->err;
}

std::optional<SteadyTime> Context::Deadline() const {
    return state_->deadline;
}

bool Context::WaitUntil(SteadyTime until) const {
    ContextState* c = state_->canceler;
    if (c == nullptr) {
        std::this_thread::sleep_until(until);
        return false;
    }
    std::unique_lock lock(c->mu);
    for (;;) {
        if (c->done.load(std::memory_order_relaxed)) {
            return true;
        }
        SteadyTime now = SteadyClock::now();
        // Checked before until, so the context counts as ended first when both times have passed.
        // mu is released because checkDone may cancel, which locks it.
        if (c->deadline && now >= *c->deadline) {
            lock.unlock();
            return detail::checkDone(c);
        }
        if (now >= until) {
            return false;
        }
        // With until 10s away and the deadline 3s away, the wait wakes after 3s and ends the
        // context itself, without depending on the timer thread.
        SteadyTime wake = c->deadline ? std::min(until, *c->deadline) : until;
        c->cv.wait_until(lock, wake);
    }
}

void Context::Wait() const {
    // Waits in slices of a day; false only means that a slice has passed.
    while (!WaitUntil(SteadyClock::now() + std::chrono::hours(24))) {
    }
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
    ContextState* c = state_->canceler;
    // Nothing can end this context, so fn is dropped and the handle is empty.
    if (c == nullptr) {
        return {};
    }
    if (!detail::checkDone(c)) {
        std::unique_lock lock(c->mu);
        // Checked again under mu: a cancel since checkDone has already taken the callbacks, and
        // one added now would never run. In that case fn has not been moved from and is called
        // below, after the lock is gone.
        if (!c->done.load(std::memory_order_relaxed)) {
            uint64_t id = c->next_callback_id++;
            c->callbacks.emplace(id, std::move(fn));
            return CallbackHandle(c->shared_from_this(), id);
        }
    }
    fn();
    return {};
}

// Searches from the innermost node outward, so a nearer value hides an outer one with the same
// key.
const void* Context::findValue(const void* key) const {
    for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->key == key) {
            return s->value.get();
        }
    }
    return nullptr;
}

// --- constructors ---

void CancelFunc::operator()() const {
    if (state_) {
        detail::cancel(state_, ErrCanceled);
    }
}

CancelableContext WithCancel(const Context& parent) {
    return WithDeadline(parent, SteadyTime::max());
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
    std::optional<SteadyTime> own;
    // SteadyTime::max() stands for no deadline of its own; the parent's still applies.
    if (deadline != SteadyTime::max()) {
        own = deadline;
    }
    return detail::newCancelable(parent, detail::stateOf(parent), own);
}

// A zero or negative timeout gives a context that has already ended.
CancelableContext WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, SteadyClock::now() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) {
    return !ctx.WaitFor(d);
}

}  // namespace trevask
