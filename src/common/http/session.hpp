#pragma once

// Who may touch a connection, from its acceptance to its end:
//
// - A Session belongs to its I/O thread. It is made there, every completion of its socket and
//   timer runs there, and the I/O thread alone writes to its socket and arms the read of a next
//   request, with one exception:
// - the worker that ran a request's chain. While the chain runs, the I/O thread has nothing of
//   the session in flight (no read, no write, the timer off) and leaves it alone, but for a
//   shutdown (below); the client watch only polls the socket for the peer's close. The worker
//   then ends the exchange in FinishOnWorker: while the connection stays open and no shutdown
//   has begun, it may serialize a plain answer and write it with one non-blocking send, and,
//   when the socket took all of it and no further request is buffered, arm the read (and its
//   idle timer) itself. That is its last touch of the session, since the read's completion may
//   run on the I/O thread at once. Anything else it posts to the I/O thread.
// - The hand-off lock (handoff_) guards the session's state and socket where two threads can
//   meet: a worker in FinishOnWorker, and the shutdown's CloseIfIdle and Close, which run on the
//   I/O thread. The I/O thread's own handlers never overlap the worker and do not take it. It is
//   taken before the server's mu_, since ending an exchange counts it as finished.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "common/http/request_parser.hpp"
#include "common/http/server_core.hpp"

namespace trevask::http::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// Connections bound to the io_context of their I/O thread by type: no type-erased executor is
// copied, compared or destroyed on each operation, as it is with beast::tcp_stream.
using Executor = net::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor>;

// One I/O thread: its io_context and the connections that live on it.
// Members are destroyed in reverse order: the io_context goes before the session set, so
// sessions still queued in it can leave the set as they are destroyed.
struct IoThread {
    std::unordered_set<Session*> sessions;  // Touched only on this thread.
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
};

// One connection of the server: reads its requests, runs inline routes, hands worker routes to
// the pool, writes the answers and streams bodies. Kept alive by its pending operations, or by
// the worker that runs its chain; the server reaches it only through its I/O thread's set.
class Session : public std::enable_shared_from_this<Session> {
 public:
    Session(Socket socket, IoThread& io, ServerCore& server);
    ~Session();

    void Start() { readNext(); }

    // Idle connections close, and so do streamed answers, which could go on for hours.
    void CloseIfIdle();
    void Close();

    // Ends an exchange on the worker that ran its chain. Writing a plain answer from here lets
    // the connection wait for its next request without waking its I/O thread: that wake-up was
    // a third of the thread hops of a request.
    static void FinishOnWorker(std::shared_ptr<Session> self);

 private:
    enum class State { kIdle, kReading, kProcessing, kWriting, kStreaming, kClosed };

    // How a plain answer fared with one non-blocking send.
    enum class Sent {
        kWholeAndIdle,  // all of it went out and no further request is buffered
        kRest,          // the socket took part of it, or it went out before a pipelined
                        // request: the rest, if any, and that request go the usual way
        kFailed,
    };

    // Reading a request.
    void readNext();
    void awaitRequest(std::shared_ptr<Session> self);
    void beginRequest();
    void readHeader();
    void parseHeader();
    void onHeader(beast::error_code ec);
    void readBody();
    void readFailed(beast::error_code ec);
    void onRequest();
    void dispatchToWorker(RouteMatch match);

    // Answering it.
    void respond();
    Sent sendAtOnce();
    // Drops the first n bytes of the answer on its way; true when nothing is left.
    bool sentBytes(size_t n);
    void afterSend(Sent sent);
    void prepareAnswer();
    void writeRaw(std::string bytes);
    void write();
    void onWritten(beast::error_code ec);
    void finishCount();

    // Streaming a body.
    void startStreaming();
    void pump();
    void watchPeer();

    void close();

    Stream stream_;
    IoThread& io_;
    ServerCore& server_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<Exchange> exchange_;
    std::shared_ptr<ResponseStream> body_;  // the body of a streamed answer
    // The hand-off lock (see the top of this file).
    std::shared_ptr<std::mutex> handoff_ = std::make_shared<std::mutex>();
    bool chunk_writing_ = false;
    // The answer on its way: out_ holds its head, with the body when that is small; a large
    // body is moved out of the response into out_body_ and sent from out_body_at_ on as it is,
    // never copied behind the head.
    std::string out_;
    std::string out_body_;
    size_t out_body_at_ = 0;
    std::string peer_;    // "ip:port" of the client
    size_t scanned_ = 0;  // bytes of the buffer searched for the header block's end
    State state_ = State::kIdle;
    bool close_after_ = false;
    bool counted_ = false;
};

}  // namespace trevask::http::detail
