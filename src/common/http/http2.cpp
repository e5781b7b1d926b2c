#include "common/http/http2.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/strings.hpp"

namespace trevask::http::transport {
namespace {

using Kind = TransportError::Kind;

// The windows we grant the server: a gRPC answer or a large download streams without waiting
// for a window update every 64 KiB.
constexpr int32_t kWindowSize = 1 << 20;
// Header and trailer fields of one answer, unpacked: a field can be a one-byte reference to the
// decoder's table, so a small frame may stand for megabytes. The body has the caller's limit.
constexpr size_t kMaxHeaderBytes = 256 << 10;
constexpr size_t kReadSize = 16 << 10;
// Frames are gathered up to this much before one write.
constexpr size_t kWriteBatch = 64 << 10;

Error transportError(Kind kind, std::string text) {
    return Error::WithPayload(TransportError{kind}, std::move(text));
}

Error protocolError(long code) {
    return transportError(Kind::kOther,
                          fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(code))));
}

// Fields that describe an HTTP/1.1 connection; HTTP/2 forbids them, its framing replaces them.
bool connectionSpecific(std::string_view lower_name) {
    static constexpr std::string_view kFields[] = {
        "connection",     "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
        "content-length", "host"};
    return std::find(std::begin(kFields), std::end(kFields), lower_name) != std::end(kFields);
}

// The request's header block: the pseudo-header fields, then its own fields in lower case
// without those HTTP/2 forbids.
std::vector<std::pair<std::string, std::string>> requestFields(const Target& target,
                                                               const ClientRequest& request) {
    std::string authority = request.headers.Find("Host").value_or(target.Authority());
    const std::string scheme = target.tls ? "https" : "http";
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(request.headers.Size() + 4);
    fields.emplace_back(":method", request.method);
    fields.emplace_back(":scheme", scheme);
    fields.emplace_back(":authority", std::move(authority));
    fields.emplace_back(":path", target.path);
    for (const auto& [name, value] : request.headers.All()) {
        std::string lower = ToLower(name);
        if (connectionSpecific(lower) || (lower == "te" && !EqualsIgnoreCase(value, "trailers"))) {
            continue;
        }
        fields.emplace_back(std::move(lower), value);
    }
    return fields;
}

struct SessionCallbacks {
    nghttp2_session_callbacks* callbacks = nullptr;
    ~SessionCallbacks() { nghttp2_session_callbacks_del(callbacks); }
};

}  // namespace

// One HTTP/2 client session over one connection. Frames go out through mem_send and come in
// through mem_recv, so every wait is the connection's own, bounded by the caller's Wait.
class Http2Channel::Session {
 public:
    explicit Session(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
    ~Session() { nghttp2_session_del(session_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Status Start();
    Result<ClientResponse> Exchange(const Target& target, const ClientRequest& request,
                                    const Wait& wait, size_t max_response_bytes);

    // Whether the next request may go over this connection.
    bool Usable() const {
        return !broken_ && !goaway_ &&
               (nghttp2_session_want_read(session_) != 0 ||
                nghttp2_session_want_write(session_) != 0);
    }
    bool Reused() const { return exchanges_ > 1; }
    // Whether the last exchange failed in a way another connection may mend: the server saw
    // nothing of it (the connection was gone, or the stream was refused), and it was not the
    // caller's deadline or cancel that ended it.
    bool Retryable(const Error& err) const;

 private:
    // What one exchange has sent and received.
    struct Stream {
        int32_t id = -1;
        std::string_view body;  // the part of the request body not yet framed
        size_t max_body = 0;
        size_t header_bytes = 0;
        bool answer_started = false;
        bool interim = false;   // the header block is a 1xx answer's
        bool complete = false;  // the server ended its side
        bool closed = false;
        uint32_t close_code = NGHTTP2_NO_ERROR;
        bool too_large = false;
        bool headers_too_large = false;
        bool reset_sent = false;
        ClientResponse response;
    };

    // Submits the request with its header fields; the body follows from stream_.
    Status submit(std::vector<std::pair<std::string, std::string>> fields, bool has_body);
    Status run(const Wait& wait);
    // The answer of the finished exchange, or why it has none.
    Result<ClientResponse> answer(size_t max_response_bytes);
    Status flush(const Wait& wait);

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t name_len, const uint8_t* value, size_t value_len, uint8_t flags,
                        void* user);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session* session, uint8_t flags, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user);
    static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
    // Resets the stream of the exchange once; the connection stays.
    static void cancel(nghttp2_session* session, Stream& stream);
    static ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                            uint32_t* data_flags, nghttp2_data_source*, void* user);

    std::unique_ptr<Connection> conn_;
    nghttp2_session* session_ = nullptr;
    bool broken_ = false;  // an I/O or protocol failure: nothing more goes over conn_
    bool goaway_ = false;
    uint64_t exchanges_ = 0;
    std::string out_;  // frames waiting for one write
    Stream stream_;    // the exchange in progress
};

Status Http2Channel::Session::Start() {
    SessionCallbacks cbs;
    if (nghttp2_session_callbacks_new(&cbs.callbacks) != 0) {
        return transportError(Kind::kOther, "http2: out of memory");
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs.callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.callbacks, onStreamClose);
    if (int rv = nghttp2_session_client_new(&session_, cbs.callbacks, this); rv != 0) {
        return protocolError(rv);
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindowSize)},
    };
    if (int rv =
            nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        rv != 0) {
        return protocolError(rv);
    }
    if (int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize);
        rv != 0) {
        return protocolError(rv);
    }
    // The preface and settings go out with the first request.
    return {};
}

Result<ClientResponse> Http2Channel::Session::Exchange(const Target& target,
                                                       const ClientRequest& request,
                                                       const Wait& wait,
                                                       size_t max_response_bytes) {
    ++exchanges_;
    stream_ = Stream{};
    stream_.body = request.body;
    stream_.max_body = max_response_bytes;
    if (Status submitted = submit(requestFields(target, request), !request.body.empty());
        !submitted) {
        return submitted.error();
    }
    Status done = run(wait);
    // The request body belongs to the caller; nghttp2 must never read it after this call.
    stream_.body = {};
    if (!done) {
        broken_ = true;
        return done.error();
    }
    return answer(max_response_bytes);
}

Status Http2Channel::Session::submit(std::vector<std::pair<std::string, std::string>> fields,
                                     bool has_body) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                       reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        has_body ? &provider : nullptr, nullptr);
    if (id < 0) {
        // Out of stream ids, or the session is shutting down: a new connection will do.
        broken_ = true;
        return protocolError(id);
    }
    stream_.id = id;
    return {};
}

Result<ClientResponse> Http2Channel::Session::answer(size_t max_response_bytes) {
    if (stream_.headers_too_large) {
        return transportError(
            Kind::kTooLarge,
            fmt::format("response header fields larger than {} bytes", kMaxHeaderBytes));
    }
    if (stream_.too_large) {
        return transportError(
            Kind::kTooLarge, fmt::format("response body larger than {} bytes", max_response_bytes));
    }
    if (!stream_.complete) {
        return transportError(Kind::kOther,
                              fmt::format("stream error: stream ID {}; {}; received from peer",
                                          stream_.id, nghttp2_http2_strerror(stream_.close_code)));
    }
    return std::move(stream_.response);
}

Status Http2Channel::Session::run(const Wait& wait) {
    std::array<char, kReadSize> buffer;
    while (true) {
        if (Status sent = flush(wait); !sent) {
            return sent;
        }
        if (stream_.closed || stream_.complete || stream_.too_large) {
            break;
        }
        if (nghttp2_session_want_read(session_) == 0) {
            return transportError(Kind::kOther,
                                  "http2: the server ended the connection before answering");
        }
        auto n = conn_->Read(buffer.data(), buffer.size(), wait);
        if (!n) {
            return n.error();
        }
        if (*n == 0) {
            return transportError(Kind::kOther,
                                  "http2: the server closed the connection before the answer "
                                  "was complete");
        }
        ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), *n);
        if (used < 0) {
            return protocolError(used);
        }
    }
    if (!stream_.closed) {
        // The answer is in (or refused) while the request is still being sent: stop sending.
        cancel(session_, stream_);
    }
    return flush(wait);
}

Status Http2Channel::Session::flush(const Wait& wait) {
    while (true) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            return protocolError(n);
        }
        if (n > 0) {
            out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (out_.size() >= kWriteBatch || (n == 0 && !out_.empty())) {
            Status written = conn_->WriteAll(out_, wait);
            out_.clear();
            if (!written) {
                return written;
            }
        }
        if (n == 0) {
            return {};
        }
    }
}

bool Http2Channel::Session::Retryable(const Error& err) const {
    if (stream_.answer_started) {
        return false;
    }
    if (const auto* transport = As<TransportError>(err)) {
        if (transport->kind != Kind::kOther && transport->kind != Kind::kConnect) {
            return false;
        }
    }
    return broken_ || (stream_.closed && stream_.close_code == NGHTTP2_REFUSED_STREAM);
}

void Http2Channel::Session::cancel(nghttp2_session* session, Stream& stream) {
    if (!stream.reset_sent) {
        stream.reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    }
}

int Http2Channel::Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                                          void* user) {
    auto& stream = static_cast<Session*>(user)->stream_;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == stream.id) {
        stream.answer_started = true;
        stream.interim = false;
    }
    return 0;
}

int Http2Channel::Session::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                                    const uint8_t* name, size_t name_len, const uint8_t* value,
                                    size_t value_len, uint8_t, void* user) {
    auto& stream = static_cast<Session*>(user)->stream_;
    if (frame->hd.stream_id != stream.id) {
        return 0;
    }
    stream.header_bytes += name_len + value_len;
    if (stream.too_large) {
        return 0;
    }
    if (stream.header_bytes > kMaxHeaderBytes) {
        stream.headers_too_large = stream.too_large = true;
        cancel(session, stream);
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), name_len);
    std::string_view v(reinterpret_cast<const char*>(value), value_len);
    if (n == ":status") {
        int status = 0;
        std::from_chars(v.data(), v.data() + v.size(), status);
        stream.interim = status >= 100 && status < 200;
        if (!stream.interim) {
            stream.response.status = status;
        }
        return 0;
    }
    if (!stream.interim && !n.starts_with(':')) {
        stream.response.headers.Add(n, v);
    }
    return 0;
}

int Http2Channel::Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // Streams above the last one the server took are closed as refused by nghttp2.
        self->goaway_ = true;
        return 0;
    }
    auto& stream = self->stream_;
    if (frame->hd.stream_id == stream.id &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream.complete = true;
    }
    return 0;
}

int Http2Channel::Session::onDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                       const uint8_t* data, size_t len, void* user) {
    auto& stream = static_cast<Session*>(user)->stream_;
    if (stream_id != stream.id || stream.too_large) {
        return 0;
    }
    if (len > stream.max_body - stream.response.body.size()) {
        stream.too_large = true;
        cancel(session, stream);
        return 0;
    }
    stream.response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Http2Channel::Session::onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                         void* user) {
    auto& stream = static_cast<Session*>(user)->stream_;
    if (stream_id == stream.id) {
        stream.closed = true;
        stream.close_code = error_code;
    }
    return 0;
}

ssize_t Http2Channel::Session::readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf,
                                        size_t length, uint32_t* data_flags, nghttp2_data_source*,
                                        void* user) {
    auto& stream = static_cast<Session*>(user)->stream_;
    if (stream_id != stream.id) {
        // A stream of an exchange that has ended: its body is gone.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    size_t n = std::min(length, stream.body.size());
    std::memcpy(buf, stream.body.data(), n);
    stream.body.remove_prefix(n);
    if (stream.body.empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

Http2Channel::Http2Channel(std::shared_ptr<TLSContext> tls) : tls_(std::move(tls)) {}

Http2Channel::~Http2Channel() = default;

Result<std::unique_ptr<Http2Channel::Session>> Http2Channel::open(const Target& target,
                                                                  const Wait& wait) {
    auto conn = Connection::Open(target, tls_.get(), wait);
    if (!conn) {
        return conn.error();
    }
    ++opened_;
    if (target.tls) {
        std::string protocol = (*conn)->NegotiatedProtocol();
        if (protocol != "h2") {
            return transportError(
                Kind::kOther,
                fmt::format("http2: unexpected ALPN protocol \"{}\"; want \"h2\"", protocol));
        }
    }
    auto session = std::make_unique<Session>(std::move(*conn));
    if (Status started = session->Start(); !started) {
        return started.error();
    }
    return session;
}

Result<ClientResponse> Http2Channel::Exchange(const Target& target, const ClientRequest& request,
                                              const Wait& wait, size_t max_response_bytes) {
    // A session stays in sessions_ only while it is usable: it is dropped after the exchange
    // that ended it.
    const std::string key = target.Key();
    for (bool retried = false;; retried = true) {
        auto it = sessions_.find(key);
        if (it == sessions_.end()) {
            auto opened = open(target, wait);
            if (!opened) {
                return opened.error();
            }
            it = sessions_.emplace(key, std::move(*opened)).first;
        }
        Session& session = *it->second;
        auto result = session.Exchange(target, request, wait, max_response_bytes);
        const bool retry =
            !result && !retried && session.Reused() && session.Retryable(result.error());
        if (retry || !session.Usable()) {
            sessions_.erase(it);
        }
        if (!retry) {
            return result;
        }
    }
}

}  // namespace trevask::http::transport
