#pragma once

#include <functional>
#include <memory>

#include "common/core/duration.hpp"
#include "common/http/client.hpp"
#include "common/http/response_stream.hpp"

namespace trevask::http {

// Why a piped transfer ended.
enum class PipeEnd {
    kSourceEnded,  // the source closed its answer (or answered with an error status)
    kClientGone,   // the reader of the stream went away; the source's answer was closed
    kMaxDuration,  // the time limit passed
    kFailed,       // the transfer failed (connection lost, refused, ...)
    kStopped,      // the client was shut down
};

// Pipes the bodies of long-running GET answers (a log that is followed) into ResponseStreams,
// each transfer on a thread of its own that the client keeps, so that no caller waits on them.
// A slow reader pauses its transfer (nothing more is read from the source) instead of growing a
// buffer; a reader that goes away closes the source's connection at once. Redirects are never
// followed. Thread-safe; the destructor ends every transfer and joins its thread.
class StreamClient {
 public:
    explicit StreamClient(ClientOptions options = {});
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Starts piping the answer to request into out; after max_duration (zero: none) the
    // transfer ends. Only the connection is bounded by the options' timeout. out is finished
    // whatever the end, and on_end runs once on the transfer's thread (it must not block); on
    // the caller's, at once, when the client is already shutting down.
    void Pipe(ClientRequest request, std::shared_ptr<ResponseStream> out, Duration max_duration,
              std::function<void(PipeEnd)> on_end);

    // Transfers in progress.
    size_t Active() const;

 private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevask::http
