/*
 * Passes a streamed body from writer threads to the server through one bounded buffer. Write
 * appends and signals ready; Take swaps the whole buffer out and re-arms the signal, so a run of
 * Writes between two Takes signals once. State changes under mu_, and callbacks run after its
 * release, so they can lock it again.
 */
#include "common/http/response_stream.hpp"

#include <utility>

namespace trevask::http {

ResponseStream::ResponseStream(size_t max_buffered) : max_buffered_(max_buffered) {}

ResponseStream::Offer ResponseStream::Write(std::string_view data) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (gone_ || finished_) {
            return Offer::kGone;
        }
        // With a bound of 100 and 80 bytes buffered, 30 more are refused (110 > 100); 300 into an
        // empty buffer are taken.
        if (!buffer_.empty() && buffer_.size() + data.size() > max_buffered_) {
            refused_ = true;
            return Offer::kFull;
        }
        buffer_.append(data);
        wake = !wake_sent_ && !buffer_.empty();
        wake_sent_ = wake_sent_ || wake;
    }
    if (wake) {
        signalReady();
    }
    return Offer::kTaken;
}

void ResponseStream::Finish() {
    {
        std::lock_guard lock(mu_);
        if (finished_ || gone_) {
            return;
        }
        finished_ = true;
        wake_sent_ = true;
    }
    // Signalled even if a wake is pending or the buffer is empty: the end itself must be taken.
    signalReady();
}

bool ResponseStream::Gone() const {
    std::lock_guard lock(mu_);
    return gone_;
}

void ResponseStream::OnGone(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!gone_) {
            on_gone_ = std::move(fn);
            return;
        }
    }
    if (fn) {
        fn();
    }
}

void ResponseStream::OnDrain(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_drain_ = std::move(fn);
}

void ResponseStream::Attach(std::function<void()> ready) {
    bool pending = false;
    {
        std::lock_guard lock(ready_mu_);
        ready_ = std::move(ready);
        pending = static_cast<bool>(ready_);
    }
    if (pending) {
        // What was written before the server attached is announced now.
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            // Looks at the buffer, not wake_sent_: a Write before Attach set that flag with no
            // ready to run.
            wake = !buffer_.empty() || finished_;
            wake_sent_ = wake_sent_ || wake;
        }
        if (wake) {
            signalReady();
        }
    }
}

ResponseStream::Taken ResponseStream::Take() {
    Taken out;
    std::function<void()> drain;
    {
        std::lock_guard lock(mu_);
        out.data.swap(buffer_);
        out.finished = finished_;
        wake_sent_ = false;
        if (refused_) {
            refused_ = false;
            // Copied, not moved, because it runs again after a later refusal.
            drain = on_drain_;
        }
    }
    if (drain) {
        drain();
    }
    return out;
}

void ResponseStream::Cancel() {
    std::function<void()> gone;
    {
        std::lock_guard lock(mu_);
        if (gone_) {
            return;
        }
        gone_ = true;
        buffer_.clear();
        gone = std::move(on_gone_);
        on_drain_ = nullptr;
    }
    if (gone) {
        gone();
    }
}

void ResponseStream::signalReady() {
    // The mutex is not recursive: ready must not call Attach.
    std::lock_guard lock(ready_mu_);
    if (ready_) {
        ready_();
    }
}

}  // namespace trevask::http
