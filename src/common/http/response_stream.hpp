#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace trevask::http {

// The body of a streamed answer, sent with chunked transfer encoding as it is written: a
// handler puts one in Response::stream and returns; any thread then writes into it, and the
// server sends what was written from its I/O thread until Finish. The buffer is bounded: a
// write that does not fit is refused (kFull) and the writer is told through the drain callback
// once the client has taken what was buffered. When the client goes away, writes are refused
// (kGone) and the gone callback runs once. Thread-safe; nothing blocks.
class ResponseStream {
 public:
    enum class Offer { kTaken, kFull, kGone };

    explicit ResponseStream(size_t max_buffered = 256 * 1024);
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;

    // --- the writer ---

    // Takes all of data or nothing. A write into an empty buffer is always taken, so a chunk
    // larger than the bound still goes out.
    Offer Write(std::string_view data);
    // Ends the body once what was written has been sent. Later writes are refused.
    void Finish();
    // True once the client went away.
    bool Gone() const;
    // fn runs once when the client goes away, at once when it has already gone. It runs on the
    // thread that notices and must not block.
    void OnGone(std::function<void()> fn);
    // fn runs each time a refused (kFull) writer may write again. Must not block.
    void OnDrain(std::function<void()> fn);

    // --- the server ---

    // ready runs, on a writer's thread, whenever bytes or the end wait to be taken; it must
    // not block. An empty function detaches: once Attach returns, ready no longer runs.
    void Attach(std::function<void()> ready);
    struct Taken {
        std::string data;
        bool finished = false;  // the end was reached: data is the last of the body
    };
    Taken Take();
    // The client went away: writes are refused from now on.
    void Cancel();

 private:
    void signalReady();

    const size_t max_buffered_;
    mutable std::mutex mu_;
    std::string buffer_;              // Guarded by mu_.
    bool finished_ = false;           // Guarded by mu_.
    bool gone_ = false;               // Guarded by mu_.
    bool refused_ = false;            // Guarded by mu_: a writer waits for the drain callback.
    bool wake_sent_ = false;          // Guarded by mu_: ready ran and Take has not yet come.
    std::function<void()> on_gone_;   // Guarded by mu_.
    std::function<void()> on_drain_;  // Guarded by mu_.

    // Held while ready runs, so that Attach can detach it for good. Taken after mu_ is released.
    std::mutex ready_mu_;
    std::function<void()> ready_;  // Guarded by ready_mu_.
};

}  // namespace trevask::http
