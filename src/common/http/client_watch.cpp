/*
 * Runs one thread that blocks in epoll_wait and calls a request's cancel function when its socket
 * reports the peer's close. Add and Remove change the epoll set and the token map together under
 * mu_, and the thread takes the same lock before it looks up an event's token. The destructor sets
 * stopping_, writes to the eventfd to end the blocked wait, and joins the thread before it closes
 * the descriptors.
 */
#include "common/http/client_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/tasks.hpp"

namespace trevask::http::detail {

ClientWatch::ClientWatch()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (epoll_ >= 0 && wake_ >= 0) {
        // Data 0 marks the eventfd. Add hands out tokens from 1, so a wakeup finds no entry in
        // watched_ and cancels nothing.
        epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { RunGuarded("http-client-watch", [this] { run(); }); });
    }
}

ClientWatch::~ClientWatch() {
    if (thread_.joinable()) {
        stopping_.store(true);
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
        thread_.join();
    }
    for (int fd : {epoll_, wake_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

uint64_t ClientWatch::Add(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    const uint64_t token = ++next_token_;
    // One-shot disarms the socket after its first event; a closed peer stays closed and would
    // otherwise make epoll_wait return over and over until Remove.
    epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = token}};
    if (!thread_.joinable() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return 0;
    }
    watched_.emplace(token, Watched{fd, std::move(cancel)});
    return token;
}

void ClientWatch::Remove(uint64_t token) {
    if (token == 0) {
        return;
    }
    std::lock_guard lock(mu_);
    auto it = watched_.find(token);
    if (it == watched_.end()) {
        return;
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
}

void ClientWatch::run() {
    epoll_event events[64];
    while (!stopping_.load()) {
        int n = ::epoll_wait(epoll_, events, 64, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;
        }
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; i++) {
            // A token removed in the meantime is gone from the map: its socket may be
            // another connection's by now.
            if (auto it = watched_.find(events[i].data.u64); it != watched_.end()) {
                it->second.cancel();
            }
        }
    }
}

}  // namespace trevask::http::detail
