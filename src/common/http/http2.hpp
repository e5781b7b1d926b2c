#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/core/result.hpp"
#include "common/http/connection.hpp"
#include "common/http/types.hpp"

namespace trevask::http::transport {

// HTTP/2 requests over our own connections, as gRPC calls need them: with prior knowledge on
// http URLs, negotiated through ALPN on https ones. One connection per target, kept for the
// next requests; a request at a time (the caller serialises). Not thread-safe; Exchange blocks
// only through the given Wait.
class Http2Channel {
 public:
    // tls is made with ALPN {"h2"}; it may be null when only http URLs are requested.
    explicit Http2Channel(std::shared_ptr<TLSContext> tls);
    ~Http2Channel();
    Http2Channel(const Http2Channel&) = delete;
    Http2Channel& operator=(const Http2Channel&) = delete;

    // The answer (status, header fields and trailer fields together, body) or an Error with a
    // TransportError payload, kinds as Connection's errors. A body above max_response_bytes
    // ends the request with kTooLarge. A reused connection that fails before any answer
    // arrived is replaced once.
    Result<ClientResponse> Exchange(const Target& target, const ClientRequest& request,
                                    const Wait& wait, size_t max_response_bytes);

    // Connections this channel has opened so far.
    uint64_t ConnectionsOpened() const { return opened_; }

 private:
    class Session;

    Result<std::unique_ptr<Session>> open(const Target& target, const Wait& wait);

    std::shared_ptr<TLSContext> tls_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;  // by Target::Key()
    uint64_t opened_ = 0;
};

}  // namespace trevask::http::transport
