#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "common/core/context.hpp"

namespace trevask::http::detail {

// Cancels the context of a request that runs on a worker when its client goes away: a client
// that closes its connection while its request waits on Nomad releases that call. The sockets
// of such requests are watched by one thread for the peer's close (EPOLLRDHUP) on an epoll set
// of their own, beside the I/O threads' set; a request leaves the set before its answer is
// written, so the socket is open for as long as it is in it. Thread-safe.
class ClientWatch {
 public:
    ClientWatch();
    ~ClientWatch();
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // Watches fd until Remove; cancel runs once when its peer closes. 0 when it cannot watch.
    uint64_t Add(int fd, CancelFunc cancel);
    void Remove(uint64_t token);

 private:
    struct Watched {
        int fd;
        CancelFunc cancel;
    };

    void run();

    const int epoll_;
    const int wake_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::map<uint64_t, Watched> watched_;  // Guarded by mu_.
    uint64_t next_token_ = 0;              // Guarded by mu_.
    std::thread thread_;
};

}  // namespace trevask::http::detail
