#include "common/http/stream_client.hpp"

#include "common/core/tasks.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/http/connection.hpp"

namespace trevask::http {

namespace {

using namespace std::chrono_literals;

// What the reader's side tells a transfer's thread. The stream's callbacks hold it: the stream
// may run a callback it copied just before the transfer detached it, after the transfer ended.
struct Signals {
    transport::Wakeup wakeup;
    std::atomic<bool> gone{false};
};

// Blocks until the wakeup fires (true) or the deadline passes (false). Leaves the signal set.
bool awaitWakeup(const transport::Wakeup& wakeup, std::optional<SteadyTime> deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left <= 0ms) {
                return false;
            }
            timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        }
        pollfd p{wakeup.Fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) > 0) {
            return true;
        }
        // A timeout or an interrupted poll: the deadline is looked at again.
    }
}

}  // namespace

class StreamClient::Impl {
 public:
    explicit Impl(ClientOptions options)
        : options_(std::move(options)), tls_(options_.verify_tls, options_.ca_file) {}

    ~Impl() {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            workers.swap(workers_);
        }
        // Every transfer is told first, so they all end together; the list's end joins them.
        for (auto& w : workers) {
            w.thread.request_stop();
        }
    }

    void Pipe(ClientRequest request, std::shared_ptr<ResponseStream> out, Duration max_duration,
              std::function<void(PipeEnd)> on_end) {
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
        t->out = std::move(out);
        t->on_end = std::move(on_end);
        if (max_duration > Duration::zero()) {
            t->deadline = SteadyClock::now() + max_duration;
        }

        std::list<Worker> finished;  // Joined once the lock is released.
        std::unique_lock lock(mu_);
        if (stopping_) {
            lock.unlock();
            end(*t, PipeEnd::kStopped);
            return;
        }
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done->load()) {
                finished.splice(finished.end(), workers_, it);
            }
            it = next;
        }
        active_.fetch_add(1);
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            workers_.push_back({std::jthread([this, t, done](std::stop_token stop) {
                                    run(stop, *t);
                                    done->store(true);
                                }),
                                done});
        } catch (const std::system_error&) {
            // No thread to be had: the transfer ends before it began.
            lock.unlock();
            active_.fetch_sub(1);
            end(*t, PipeEnd::kFailed);
        }
    }

    size_t Active() const { return active_.load(); }

 private:
    struct Transfer {
        ClientRequest request;
        std::shared_ptr<ResponseStream> out;
        std::function<void(PipeEnd)> on_end;
        std::optional<SteadyTime> deadline;  // the longest duration, when there is one
    };

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set as the last thing the thread does
    };

    static void end(Transfer& t, PipeEnd why) {
        t.out->OnDrain(nullptr);
        t.out->OnGone(nullptr);
        t.out->Finish();
        if (t.on_end) {
            t.on_end(why);
        }
    }

    // The whole life of one transfer, on its own thread.
    void run(const std::stop_token& stop, Transfer& t) {
        auto signals = std::make_shared<Signals>();
        // Declared after signals, so it goes first: no stop request reaches a freed wakeup.
        std::stop_callback on_stop(stop, [s = signals.get()] { s->wakeup.Signal(); });
        t.out->OnDrain([signals] { signals->wakeup.Signal(); });
        t.out->OnGone([signals] {
            signals->gone.store(true);
            signals->wakeup.Signal();
        });
        PipeEnd why = PipeEnd::kFailed;
        // A transfer that throws has failed; its reader and its owner still learn the end.
        RunGuarded("log-stream", [&] { why = transfer(stop, t, *signals); });
        // The source's connection is closed by now; the reader learns the end next.
        active_.fetch_sub(1);
        end(t, why);
    }

    PipeEnd transfer(const std::stop_token& stop, Transfer& t, Signals& signals) {
        if (auto why = interrupted(stop, t, signals)) {
            return *why;
        }
        // A TLS context that cannot be made (an unreadable CA file) fails https transfers.
        auto target = transport::ParseTarget(t.request.url);
        auto tls = target ? tls_.For(*target) : Result<std::shared_ptr<transport::TLSContext>>();
        if (!target || !tls) {
            return PipeEnd::kFailed;
        }

        const transport::Wait wait{
            .deadline = t.deadline,
            .wakeup = &signals.wakeup,
            .canceled = [&] { return stop.stop_requested() || signals.gone.load(); },
        };
        auto conn = transport::Connection::Open(*target, tls->get(), connectWait(wait));
        if (!conn) {
            return interrupted(stop, t, signals).value_or(PipeEnd::kFailed);
        }
        ClientRequest request = t.request;
        request.method = "GET";
        request.body.clear();
        if (auto sent = (*conn)->WriteAll(transport::SerializeRequest(*target, request), wait);
            !sent) {
            return interrupted(stop, t, signals).value_or(PipeEnd::kFailed);
        }
        return followAnswer(stop, t, signals, **conn, wait);
    }

    // Why a wait ended early, when it was not the connection's own doing.
    static std::optional<PipeEnd> interrupted(const std::stop_token& stop, const Transfer& t,
                                              const Signals& signals) {
        if (stop.stop_requested()) {
            return PipeEnd::kStopped;
        }
        if (signals.gone.load()) {
            return PipeEnd::kClientGone;
        }
        if (t.deadline && SteadyClock::now() >= *t.deadline) {
            return PipeEnd::kMaxDuration;
        }
        return std::nullopt;
    }

    // Only the connection is bounded by the timeout: the answer runs as long as it is followed.
    transport::Wait connectWait(const transport::Wait& wait) const {
        transport::Wait connect_wait = wait;
        if (options_.timeout > Duration::zero()) {
            const SteadyTime limit = SteadyClock::now() + options_.timeout;
            if (!connect_wait.deadline || limit < *connect_wait.deadline) {
                connect_wait.deadline = limit;
            }
        }
        return connect_wait;
    }

    // Reads the source's answer, offering its body to the reader piece by piece.
    static PipeEnd followAnswer(const std::stop_token& stop, Transfer& t, Signals& signals,
                                transport::Connection& conn, const transport::Wait& wait) {
        bool refused = false;  // the source answered with another status than 2xx
        const transport::ResponseHandler handler{
            .on_head =
                [&](const transport::ResponseHead& head) {
                    refused = head.status < 200 || head.status > 299;
                    return !refused;
                },
            .on_body = [&](std::string_view piece) { return offer(stop, t, signals, piece); },
        };
        auto read = transport::ReadResponse(conn, false, wait, handler);
        if (read || refused) {
            return PipeEnd::kSourceEnded;
        }
        return interrupted(stop, t, signals).value_or(PipeEnd::kFailed);
    }

    // Hands one piece of the body to the reader. While the reader's buffer is full nothing more
    // is read from the source: the piece waits here until the reader drained (or went away, or
    // the time is up), so a slow reader holds the source back instead of growing a buffer.
    static bool offer(const std::stop_token& stop, Transfer& t, Signals& signals,
                      std::string_view piece) {
        if (piece.empty()) {
            return true;
        }
        for (;;) {
            switch (t.out->Write(piece)) {
                case ResponseStream::Offer::kTaken:
                    return true;
                case ResponseStream::Offer::kGone:
                    signals.gone.store(true);
                    return false;
                case ResponseStream::Offer::kFull:
                    break;
            }
            if (!awaitWakeup(signals.wakeup, t.deadline)) {
                return false;
            }
            // Cleared before the flags are read: a signal that comes later stays pending.
            signals.wakeup.Clear();
            if (stop.stop_requested() || signals.gone.load()) {
                return false;
            }
        }
    }

    const ClientOptions options_;
    transport::LazyTLSContext tls_;
    std::atomic<size_t> active_{0};

    std::mutex mu_;
    bool stopping_ = false;      // Guarded by mu_.
    std::list<Worker> workers_;  // Guarded by mu_.
};

StreamClient::StreamClient(ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

StreamClient::~StreamClient() = default;

void StreamClient::Pipe(ClientRequest request, std::shared_ptr<ResponseStream> out,
                        Duration max_duration, std::function<void(PipeEnd)> on_end) {
    impl_->Pipe(std::move(request), std::move(out), max_duration, std::move(on_end));
}

size_t StreamClient::Active() const {
    return impl_->Active();
}

}  // namespace trevask::http
