#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"

namespace trevask::testing {

// Serves a router on a free loopback port for the life of the object.
class TestHTTPServer {
 public:
    explicit TestHTTPServer(std::shared_ptr<http::Router> router,
                            http::ServerSettings settings = {},
                            logger::Logger log = logger::NewNop())
        : router_(std::move(router)) {
        settings.host = "127.0.0.1";
        settings.port = 0;
        if (settings.io_threads == 0) {
            settings.io_threads = 2;
        }
        // A count of 32 becomes 4; other counts pass through, so 8 stays 8.
        if (settings.worker_threads == 32) {
            settings.worker_threads = 4;
        }
        server_ = std::make_unique<http::Server>(settings, router_, std::move(log));
        auto listened = server_->Listen();
        if (!listened) {
            throw std::runtime_error(listened.error().Text());
        }
        thread_ = std::thread([this] { (void)server_->Serve(); });
    }

    ~TestHTTPServer() { Stop(); }

    TestHTTPServer(const TestHTTPServer&) = delete;
    TestHTTPServer& operator=(const TestHTTPServer&) = delete;

    // After the join the thread is no longer joinable, so a second call does nothing.
    void Stop() {
        if (thread_.joinable()) {
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
            (void)server_->Shutdown(ctx);
            cancel();
            thread_.join();
        }
    }

    int Port() const { return server_->Port(); }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    http::Server& Server() { return *server_; }

 private:
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

}  // namespace trevask::testing
