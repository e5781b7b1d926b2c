/*
 * Drives HTTP load over blocking loopback sockets and sums up the results. RunLoad gives each
 * connection its own thread, which sends one request at a time with sendAll and waits for its
 * answer through a ResponseReader. Threads tally into private maps and merge them into the shared
 * report under a mutex when they finish. The report methods then work on the merged counts and
 * latencies.
 */
#include "tests/support/load_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace trevask::testing {
namespace {

using Clock = std::chrono::steady_clock;

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small last segment could be held back until earlier data is
    // acknowledged, which would add to the measured latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// send may accept only part of the data, so the loop drops what was taken and tries the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would end
// the process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Answer {
    int status = 0;
    bool close = false;
    std::string head;  // status line and headers, for failure messages
    std::string body;
};

// Reads one response from a connection; `pending` keeps bytes that arrived beyond it.
class ResponseReader {
 public:
    ResponseReader(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}

    // One deadline covers head and body together, so a slow trickle of bytes does not extend the
    // wait. After a nullopt, pending_ may hold part of an answer, so the reader must be dropped
    // with its connection.
    std::optional<Answer> Read() {
        auto deadline = Clock::now() + limit_;
        size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        Answer answer;
        answer.head = pending_.substr(0, head_end);
        // "HTTP/1.1 200" is 12 characters with the status starting at offset 9, so a shorter head
        // cannot hold a full status.
        if (answer.head.size() < 12 || !answer.head.starts_with("HTTP/1.")) {
            return std::nullopt;
        }
        answer.status = std::atoi(answer.head.c_str() + 9);
        size_t length = 0;
        std::string lower = answer.head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Searching from the line break keeps a header such as x-content-length from matching. The
        // pattern is 17 characters long, and atoll skips the space after it. Without the header
        // the length stays 0 and the body is empty.
        if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = static_cast<size_t>(std::atoll(lower.c_str() + at + 17));
        }
        answer.close = lower.find("\r\nconnection: close") != std::string::npos;
        pending_.erase(0, head_end + 4);
        while (pending_.size() < length) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        answer.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return answer;
    }

 private:
    bool fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast truncates, so 0.9 ms left counts as expired. A negative timeout must not reach
        // poll, which would then wait forever.
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::chrono::milliseconds limit_;
    std::string pending_;
};

}  // namespace

double LoadKindReport::Percentile(double p) const {
    if (latencies_us.empty()) {
        return 0;
    }
    // Sorts a copy, which leaves the recorded order alone.
    std::vector<double> sorted = latencies_us;
    std::sort(sorted.begin(), sorted.end());
    // Rounds down to a recorded sample without interpolating: for 10 samples and p = 95, 0.95 * 9
    // = 8.55 gives index 8, the ninth smallest. p must lie between 0 and 100.
    auto index = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

uint64_t LoadReport::Answered() const {
    uint64_t n = 0;
    for (const auto& [name, kind] : kinds) {
        n += kind.answered;
    }
    return n;
}

// An answer with the wrong status counts here and in Answered, a missing answer only here, so the
// two sums may overlap.
uint64_t LoadReport::Unexpected() const {
    uint64_t n = 0;
    for (const auto& [name, kind] : kinds) {
        n += kind.unexpected;
    }
    return n;
}

// kinds must not be empty, because the workers take indexes modulo its size.
LoadReport RunLoad(const LoadOptions& options, const std::vector<LoadRequest>& kinds) {
    LoadReport report;
    std::mutex mu;
    std::atomic<uint64_t> sent{0};
    const auto end = Clock::now() + options.duration;

    auto worker = [&](int index) {
        std::map<std::string, LoadKindReport> mine;
        size_t next = static_cast<size_t>(index) % kinds.size();
        int fd = -1;
        std::optional<ResponseReader> reader;
        while (Clock::now() < end) {
            // fetch_add returns the count before the addition: with max_requests 100, the threads
            // that draw 0 to 99 go on and the one that draws 100 stops. Being atomic, it never
            // gives two threads the same number.
            if (options.max_requests != 0 && sent.fetch_add(1) >= options.max_requests) {
                break;
            }
            if (fd < 0) {
                fd = connectLoopback(options.port);
                if (fd < 0) {
                    // The pause keeps the thread from spinning while nothing accepts connections.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // A new reader for each connection, so bytes left from the old one are not parsed
                // as an answer.
                reader.emplace(fd, options.answer_limit);
            }
            const LoadRequest& request = kinds[next];
            next = (next + 1) % kinds.size();
            LoadKindReport& kind = mine[request.name];

            // Timed from the last byte sent, so that a request of a megabyte measures the
            // server and not the network.
            std::optional<Answer> answer;
            bool sent_all = sendAll(fd, request.wire);
            auto start = Clock::now();
            if (sent_all) {
                answer = reader->Read();
            }
            // Covers a failed send as well as a failed read. The connection is closed because a
            // late answer on it would be taken for the next request's. No latency is recorded, and
            // the rotation has already moved on, so the request is not retried.
            if (!answer) {
                kind.statuses[0]++;
                kind.unexpected++;
                if (kind.first_unexpected.empty()) {
                    kind.first_unexpected = "no answer";
                }
                ::close(fd);
                fd = -1;
                continue;
            }
            kind.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            kind.answered++;
            kind.statuses[answer->status]++;
            if (answer->status != request.want_status) {
                kind.unexpected++;
                if (kind.first_unexpected.empty()) {
                    kind.first_unexpected = answer->head + "\r\n\r\n" + answer->body;
                }
            }
            if (answer->close) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // Taken once per thread, after its last request, so the lock does not disturb the timings.
        std::lock_guard lock(mu);
        for (auto& [name, kind] : mine) {
            LoadKindReport& total = report.kinds[name];
            total.answered += kind.answered;
            total.unexpected += kind.unexpected;
            for (auto [status, count] : kind.statuses) {
                total.statuses[status] += count;
            }
            // Keeps the text from the first thread to merge one, which need not be the earliest in
            // time.
            if (total.first_unexpected.empty()) {
                total.first_unexpected = kind.first_unexpected;
            }
            total.latencies_us.insert(total.latencies_us.end(), kind.latencies_us.begin(),
                                      kind.latencies_us.end());
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < options.connections; i++) {
        threads.emplace_back(worker, i);
    }
    for (auto& t : threads) {
        t.join();
    }
    return report;
}

uint64_t ResidentBytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The kernel reports this in kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. stoull
            // skips the leading blanks and stops at the unit.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

}  // namespace trevask::testing
