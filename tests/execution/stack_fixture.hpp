#pragma once

// Runs the built trevask-execution binary against the local stand-ins of the platform: a real
// Redis and the simulators of Nomad, Consul, Vault, the identity provider and the registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/core/strings.hpp"
#include "common/http/client.hpp"
#include "common/messaging/message.hpp"
#include "tests/devstack/service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {

inline constexpr auto kStackLimit = std::chrono::seconds(60);  // the sanitizer build starts slowly

// The fields of the last console record whose message is msg, or null.
inline nlohmann::json consoleRecord(const std::string& out, std::string_view msg) {
    nlohmann::json found;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        std::vector<std::string> cols = Split(line, "\t");
        if (cols.size() >= 4 && cols[3] == msg) {
            found = cols.size() >= 5 ? nlohmann::json::parse(cols[4], nullptr, false)
                                     : nlohmann::json::object();
            found["level"] = cols[1];
        }
    }
    return found;
}

// How many console records carry the message msg.
inline size_t countRecords(const std::string& out, std::string_view msg) {
    size_t n = 0;
    for (const std::string& line : Split(out, "\n")) {
        std::vector<std::string> cols = Split(line, "\t");
        if (cols.size() >= 4 && cols[3] == msg) {
            n++;
        }
    }
    return n;
}

// A fixture that starts the local stand-ins for every test and the service on demand.
class StackTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto stack = devstack::LocalStack::Start();
        ASSERT_TRUE(stack) << stack.error().Text();
        stack_ = std::move(*stack);
        auto port = FreeLoopbackPort();
        ASSERT_TRUE(port) << port.error().Text();
        port_ = *port;
    }

    std::unique_ptr<Process> startService(devstack::ServiceSettings settings,
                                          std::vector<std::string> wrapper = {}) {
        settings.port = port_;
        std::string config =
            stack_->WriteConfig(dir_.Path().string(), TREVASK_SOURCE_DIR, settings);
        ProcessOptions options;
        options.working_dir = dir_.Path().string();
        if (wrapper.empty()) {
            options.args = {"-config", config};
            return Process::Start(TREVASK_EXECUTION_BINARY, options);
        }
        // Run through a launcher such as prlimit: its arguments, then the binary's.
        std::string program = wrapper.front();
        options.args.assign(wrapper.begin() + 1, wrapper.end());
        options.args.insert(options.args.end(), {TREVASK_EXECUTION_BINARY, "-config", config});
        return Process::Start(program, options);
    }

    // Starts the service and waits for it to give up: it must end with status 1. Its console.
    std::string failedStart(devstack::ServiceSettings settings) {
        auto service = startService(std::move(settings));
        auto status = service->Wait(kStackLimit);
        EXPECT_TRUE(status && status->Exited(1)) << service->Stdout();
        return service->Stdout();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    http::Headers bearer() const {
        http::Headers h;
        h.Set("Authorization", "Bearer " + stack_->Token());
        return h;
    }

    bool awaitServing(Process& p) {
        auto serving = devstack::AwaitServing(p, port_, kStackLimit);
        EXPECT_TRUE(serving) << serving.error().Text();
        return serving.has_value();
    }

    // GET /health on a new connection answers 200 "OK".
    bool healthOnFreshConnection() {
        RawSocket s(port_);
        if (!s.Connected() ||
            !s.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
            return false;
        }
        std::string reply = s.Read(std::chrono::seconds(10));
        return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\nOK");
    }

    // Polls until pred holds, up to the limit; the last answer.
    // Polls pred every so often (a look is a request to the binary or a simulator), up to the
    // limit only a hang reaches.
    static bool eventually(const std::function<bool()>& pred,
                           Duration every = std::chrono::milliseconds(20)) {
        return trevask::testing::Eventually(pred, [every] { std::this_thread::sleep_for(every); });
    }

    bool answers(std::string_view path, int status) {
        auto resp = client_.Get(Context::Background(), url(path));
        return resp && resp->status == status;
    }

    // Waits until /ready answers 200: every dependency answers and both registry topics are
    // subscribed (which happens a moment after start).
    bool awaitReady() {
        // Slower than the rate limiter refills, so that the test's own requests still pass.
        return eventually([&] { return answers("/ready", 200); }, std::chrono::milliseconds(250));
    }

    // Appends a registry event to its stream as the registry does.
    std::string publish(const std::string& topic, nlohmann::ordered_json server) {
        auto message =
            messaging::NewMessage(topic, nlohmann::ordered_json{{"server", std::move(server)}});
        auto json = message->Marshal();
        auto id = stack_->Redis().Cli({"XADD", topic, "*", "data", *json});
        EXPECT_TRUE(id) << id.error().Text();
        return id ? std::string(TrimSpace(*id)) : "";
    }

    // Entries of the service's group on a topic not yet acknowledged.
    std::string pending(const std::string& topic) {
        auto out = stack_->Redis().Cli({"XPENDING", topic, "mcp-execution"});
        return out ? Split(*out, "\n")[0] : "";
    }

    // Entries of a stream that carry an envelope.
    size_t envelopes(const std::string& topic) {
        auto out = stack_->Redis().Cli({"XRANGE", topic, "-", "+"});
        size_t n = 0;
        for (const auto& line : out ? Split(*out, "\n") : std::vector<std::string>{}) {
            n += line == "data" ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> jobsOf(const std::string& server) {
        std::vector<std::string> out;
        for (const auto& id : stack_->Nomad().JobIDs()) {
            if (id.starts_with("mcp-trevask-" + server + "-")) {
                out.push_back(id);
            }
        }
        return out;
    }

    // Waits until a job of the server has a running allocation; its IDs.
    bool runningInstance(const std::string& server, std::string& job, std::string& alloc) {
        return eventually([&] {
            auto jobs = jobsOf(server);
            if (jobs.empty()) {
                return false;
            }
            job = jobs[0];
            auto allocs = stack_->Nomad().AllocationIDs(job);
            if (allocs.empty()) {
                return false;
            }
            alloc = allocs[0];
            auto a = stack_->Nomad().Allocation(alloc);
            return a && (*a)["ClientStatus"] == "running";
        });
    }

    // Waits until the service has written a record with this message.
    bool awaitRecord(Process& p, std::string_view msg) {
        return p.WaitForOutput(std::string("\t") + std::string(msg), kStackLimit);
    }

    // SIGTERM, then the process must end cleanly.
    void terminate(Process& p) {
        ASSERT_TRUE(p.Signal(SIGTERM));
        auto status = p.Wait(kStackLimit);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Exited(0)) << p.Stdout() << "\n--- stderr:\n" << p.Stderr();
        EXPECT_FALSE(
            consoleRecord(p.Stdout(), "Execution application shut down successfully").is_null());
        EXPECT_EQ(p.Stdout().find("message bus is closed"), std::string::npos) << p.Stdout();
    }

    std::unique_ptr<devstack::LocalStack> stack_;
    TempDir dir_;
    int port_ = 0;
    http::Client client_;
};

}  // namespace trevask::testing
