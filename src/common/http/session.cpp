#include "common/http/session.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>

#include "common/http/response_serializer.hpp"
#include "common/http/response_stream.hpp"

namespace trevask::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// One read takes at most this much; a connection's buffer holds the header limit and one read.
constexpr size_t kReadBytes = 64 * 1024;
// How many first bytes of a request are checked at once for a method and its space.
constexpr size_t kMaxMethodScan = 64;
// A body at least this long is sent apart from the head instead of being copied behind it.
constexpr size_t kBodyApart = 64 * 1024;

}  // namespace

Session::Session(Socket socket, IoThread& io, ServerCore& server)
    : stream_(std::move(socket)),
      io_(io),
      server_(server),
      buffer_(server.settings_.max_header_bytes + kReadBytes) {
    io_.sessions.insert(this);
    // The peer does not change for the life of the connection; ask the kernel once.
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        std::string ip = peer.address().to_string();
        peer_ = peer.address().is_v6() ? "[" + ip + "]:" + std::to_string(peer.port())
                                       : ip + ":" + std::to_string(peer.port());
    }
}

Session::~Session() {
    if (body_) {
        body_->Attach(nullptr);
        body_->Cancel();
    }
    io_.sessions.erase(this);
    server_.connectionClosed();
}

void Session::CloseIfIdle() {
    std::lock_guard lock(*handoff_);
    if (state_ == State::kIdle || state_ == State::kStreaming) {
        close();
    }
}

void Session::Close() {
    std::lock_guard lock(*handoff_);
    close();
}

void Session::FinishOnWorker(std::shared_ptr<Session> self) {
    // The lock outlives the session, which may end on its I/O thread as soon as the next read
    // is armed.
    std::shared_ptr<std::mutex> handoff = self->handoff_;
    std::lock_guard lock(*handoff);
    Session& s = *self;
    net::io_context& io = s.io_.io;
    if (s.state_ != State::kProcessing || s.close_after_ || s.server_.shutting_down_ ||
        s.exchange_->response.stream) {
        net::post(io, [self = std::move(self)] { self->respond(); });
        return;
    }
    s.prepareAnswer();
    const Sent sent = s.sendAtOnce();
    if (sent == Sent::kWholeAndIdle) {
        s.awaitRequest(std::move(self));  // the last touch of the session here
        return;
    }
    net::post(io, [self = std::move(self), sent] { self->afterSend(sent); });
}

void Session::readNext() {
    if (server_.shutting_down_) {
        close();
        return;
    }
    if (buffer_.size() > 0) {
        beginRequest();
        return;
    }
    awaitRequest(shared_from_this());
}

// Waiting for the next request is bounded by the idle timeout; once its first bytes arrive, the
// read timeout applies. Takes the caller's reference, so that a worker arming the read keeps
// none.
void Session::awaitRequest(std::shared_ptr<Session> self) {
    state_ = State::kIdle;
    stream_.expires_after(server_.settings_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = std::move(self)](beast::error_code ec, size_t n) {
                                if (ec) {
                                    self->close();
                                    return;
                                }
                                self->buffer_.commit(n);
                                self->beginRequest();
                            });
}

void Session::beginRequest() {
    state_ = State::kReading;
    server_.requestStarted();
    counted_ = true;
    exchange_ = std::make_shared<Exchange>();
    parser_.emplace(exchange_->request, server_.settings_.max_header_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(server_.settings_.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_.settings_.max_body_bytes);
    stream_.expires_after(server_.settings_.read_timeout);
    scanned_ = 0;
    readHeader();
}

// Reads until the buffer holds the whole header block, then parses it in one pass. Only the new
// bytes are searched for the block's end, so a block at the limit costs one memchr pass instead
// of the parser's byte loop after every read.
void Session::readHeader() {
    const auto* data = static_cast<const char*>(buffer_.data().data());
    const size_t size = buffer_.size();
    if (scanned_ < kMaxMethodScan) {
        if (!canBeginRequestLine(data, std::min(size, kMaxMethodScan))) {
            writeRaw(server_.ownAnswer(400, "400 Bad Request"));
            return;
        }
    }
    const size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    if (endsHeaderBlock(data + from, data + size)) {
        parseHeader();
        return;
    }
    scanned_ = size;
    if (size > server_.settings_.max_header_bytes) {
        readFailed(bhttp::error::header_limit);
        return;
    }
    stream_.async_read_some(
        buffer_.prepare(kReadBytes), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) {
                self->readFailed(ec == net::error::eof ? bhttp::error::partial_message : ec);
                return;
            }
            self->buffer_.commit(n);
            self->readHeader();
        });
}

void Session::parseHeader() {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (!ec && !parser_->is_header_done()) {
        ec = bhttp::error::header_limit;  // the block ends past the limit
    }
    onHeader(ec);
}

void Session::onHeader(beast::error_code ec) {
    if (ec) {
        readFailed(ec);
        return;
    }
    if (EqualsIgnoreCase(exchange_->request.headers.Get("Expect"), "100-continue") &&
        !parser_->is_done()) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(kContinue),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->close();
                                 return;
                             }
                             self->readBody();
                         });
        return;
    }
    readBody();
}

void Session::readBody() {
    if (parser_->is_done()) {
        onRequest();
        return;
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) {
                              self->readFailed(ec);
                              return;
                          }
                          self->onRequest();
                      });
}

void Session::readFailed(beast::error_code ec) {
    const int refusal = parser_ ? parser_->Refusal() : 0;
    const bool in_body = parser_ && parser_->is_header_done();
    if (refusal == 501) {
        writeRaw(server_.ownAnswer(501, "501 Not Implemented: transfer coding"));
    } else if (refusal != 0) {
        writeRaw(server_.ownAnswer(400, "400 Bad Request"));
    } else if (ec == bhttp::error::header_limit ||
               (ec == bhttp::error::buffer_overflow && !in_body)) {
        writeRaw(server_.ownAnswer(431, "431 Request Header Fields Too Large"));
    } else if (ec == bhttp::error::body_limit) {
        Response resp = server_.plainAnswer(413, "413 Request Entity Too Large");
        if (server_.settings_.body_too_large) {
            server_.settings_.body_too_large(resp);
        }
        writeRaw(server_.serializeOwn(resp));
    } else if (ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        writeRaw(server_.ownAnswer(400, "400 Bad Request"));
    } else {
        close();
    }
}

void Session::onRequest() {
    Request& req = exchange_->request;
    bool keep_alive = parser_->keep_alive();
    parser_.reset();
    if (!splitTarget(req)) {
        writeRaw(server_.ownAnswer(400, "400 Bad Request: invalid URL escape"));
        return;
    }
    req.remote_addr = peer_;
    close_after_ = !keep_alive || server_.shutting_down_;
    state_ = State::kProcessing;
    stream_.expires_never();

    // Every request shares the server's context: it ends when a shutdown gives up waiting, so
    // handlers still working learn that their answer is not wanted.
    exchange_->context.emplace(exchange_->request, exchange_->response, *server_.router_);
    exchange_->context->SetCtx(server_.requests_ctx_.ctx);
    RouteMatch match = server_.router_->Find(req.method, req.path);
    if (match.dispatch == Dispatch::kWorker) {
        dispatchToWorker(std::move(match));
        return;
    }
    server_.runChain(*exchange_, match);
    respond();
}

void Session::dispatchToWorker(RouteMatch match) {
    // Its own context, ended when the client goes away while it runs, or once an answer could
    // no longer be written in time.
    const Duration limit = server_.settings_.write_timeout;
    auto [ctx, cancel] = limit > Duration::zero() ? WithTimeout(server_.requests_ctx_.ctx, limit)
                                                  : WithCancel(server_.requests_ctx_.ctx);
    exchange_->context->SetCtx(ctx);
    exchange_->cancel = cancel;
    exchange_->watch = server_.client_watch_.Add(stream_.socket().native_handle(), cancel);
    bool queued = server_.workers_.Submit(
        [self = shared_from_this(), exchange = exchange_, match = std::move(match)]() mutable {
            self->server_.runChain(*exchange, match);
            exchange->Finished(self->server_.client_watch_);
            // Hands on the only reference, so the session always ends on its own thread.
            FinishOnWorker(std::move(self));
        });
    if (!queued) {
        exchange_->Finished(server_.client_watch_);
        exchange_->response = server_.plainAnswer(503, "503 Service Unavailable: server busy");
        respond();
    }
}

void Session::respond() {
    if (state_ == State::kClosed) {
        return;
    }
    const bool plain = !close_after_ && !exchange_->response.stream;
    prepareAnswer();
    if (!plain || server_.shutting_down_) {
        write();
        return;
    }
    const Sent sent = sendAtOnce();
    if (sent == Sent::kWholeAndIdle) {
        awaitRequest(shared_from_this());
        return;
    }
    afterSend(sent);
}

// Sends the answer without waiting: the one syscall of a plain answer whose peer reads, with no
// write operation, timer and completion queued for it. Keeps what was not sent.
Session::Sent Session::sendAtOnce() {
    std::array<iovec, 2> parts = {
        iovec{out_.data(), out_.size()},
        iovec{out_body_.data() + out_body_at_, out_body_.size() - out_body_at_}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    const ssize_t sent =
        ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kRest : Sent::kFailed;
    }
    if (!sentBytes(static_cast<size_t>(sent)) || buffer_.size() > 0) {
        return Sent::kRest;
    }
    finishCount();
    return Sent::kWholeAndIdle;
}

bool Session::sentBytes(size_t n) {
    const size_t from_head = std::min(n, out_.size());
    out_.erase(0, from_head);
    out_body_at_ += n - from_head;
    if (out_body_at_ < out_body_.size()) {
        return false;
    }
    out_body_ = {};  // a large body's memory goes at once
    out_body_at_ = 0;
    return out_.empty();
}

// On the I/O thread, after a send that did not end the exchange.
void Session::afterSend(Sent sent) {
    if (sent == Sent::kFailed) {
        close();
    } else {
        write();  // the rest, if any; then the next request as usual
    }
}

// Serializes the exchange's answer into out_ and lets the exchange go.
void Session::prepareAnswer() {
    Exchange& ex = *exchange_;
    close_after_ = close_after_ || server_.shutting_down_;
    const bool head = ex.request.method == "HEAD";
    if (ex.response.stream) {
        if (head || !statusHasBody(ex.response.status)) {
            ex.response.stream->Cancel();
            ex.response.stream.reset();
        } else {
            body_ = ex.response.stream;
            close_after_ = true;
            ex.response.headers.Set("Transfer-Encoding", "chunked");
        }
    }
    const std::string* bad_header = nullptr;
    const bool apart = !head && statusHasBody(ex.response.status) && !ex.response.stream &&
                       ex.response.body.size() >= kBodyApart;
    if (apart ? serializeHead(out_, ex.response, close_after_, &bad_header)
              : serializeInto(out_, ex.response, head, close_after_, &bad_header)) {
        if (apart) {
            out_body_ = std::move(ex.response.body);
            out_body_at_ = 0;
        }
    } else {
        server_.refusedResponse(ex, *bad_header);
        if (!serializeInto(out_, server_.plainAnswer(500, "500 Internal Server Error"), head,
                           close_after_, &bad_header)) {
            out_ = server_.ownAnswer(500, "500 Internal Server Error");
        }
    }
    exchange_.reset();
}

void Session::writeRaw(std::string bytes) {
    close_after_ = true;
    out_ = std::move(bytes);
    write();
}

void Session::write() {
    state_ = State::kWriting;
    stream_.expires_after(server_.settings_.write_timeout);
    const std::array<net::const_buffer, 2> parts = {
        net::buffer(out_),
        net::buffer(out_body_.data() + out_body_at_, out_body_.size() - out_body_at_)};
    net::async_write(stream_, parts, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->onWritten(ec);
    });
}

void Session::onWritten(beast::error_code ec) {
    if (body_ && !ec && state_ == State::kWriting) {
        startStreaming();
        return;
    }
    finishCount();
    out_.clear();
    out_body_ = {};
    out_body_at_ = 0;
    if (ec || close_after_) {
        close();
        return;
    }
    readNext();
}

void Session::finishCount() {
    if (counted_) {
        counted_ = false;
        server_.requestFinished();
    }
}

// The head of a streamed answer is out: from now on the body's writer wakes this connection,
// and the peer is watched so that its going away ends the stream at once.
void Session::startStreaming() {
    if (server_.shutting_down_) {
        close();
        return;
    }
    state_ = State::kStreaming;
    out_.clear();
    stream_.expires_never();
    std::weak_ptr<Session> weak = weak_from_this();
    net::io_context& io = io_.io;
    body_->Attach([weak, &io] {
        net::post(io, [weak] {
            if (auto self = weak.lock()) {
                self->pump();
            }
        });
    });
    watchPeer();
    pump();
}

// Sends what the writer has put into the body as one chunk, and the last chunk once it
// finished. One write at a time; the writer's wake-ups come back here.
void Session::pump() {
    if (state_ != State::kStreaming || chunk_writing_) {
        return;
    }
    ResponseStream::Taken taken = body_->Take();
    if (taken.data.empty() && !taken.finished) {
        return;
    }
    out_.clear();
    if (!taken.data.empty()) {
        out_.append(fmt::format("{:x}\r\n", taken.data.size()));
        out_.append(taken.data);
        out_.append("\r\n");
    }
    const bool last = taken.finished;
    if (last) {
        out_.append("0\r\n\r\n");
    }
    chunk_writing_ = true;
    stream_.expires_after(server_.settings_.write_timeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this(), last](beast::error_code ec, size_t) {
                         self->chunk_writing_ = false;
                         if (ec || last) {
                             self->close();
                             return;
                         }
                         self->stream_.expires_never();
                         self->pump();
                     });
}

// Reads (and drops) whatever the peer sends while the answer streams; the end of its side of
// the connection means it went away.
void Session::watchPeer() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (self->state_ != State::kStreaming) {
                return;
            }
            std::array<char, 4096> scratch;
            size_t n = 0;
            if (!ec) {
                n = self->stream_.socket().read_some(net::buffer(scratch), ec);
            }
            if (ec || n == 0) {
                self->close();
                return;
            }
            self->watchPeer();
        });
}

void Session::close() {
    if (state_ == State::kClosed) {
        return;
    }
    state_ = State::kClosed;
    if (body_) {
        body_->Attach(nullptr);
        body_->Cancel();
    }
    finishCount();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
}

}  // namespace trevask::http::detail
