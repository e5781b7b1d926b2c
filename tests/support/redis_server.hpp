#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "common/messaging/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {

// The exit status and outputs of a finished program.
struct CommandResult {
    int status = -1;
    std::string output;        // standard output
    std::string error_output;  // standard error
};

// Every interval of the message bus cut to milliseconds (reconnection, reads, reclaiming,
// handler and acknowledgement deadlines, retries), for tests that drive a bus.
messaging::Timings FastTimings();

// The path of a program on PATH (a name with a slash is taken as it is).
Result<std::string> FindProgram(const std::string& name);
// A free loopback port, kept from every other socket of this machine until this process ends
// but a listener that allows address reuse (Redis's, Go's, the service's all do).
Result<int> FreeLoopbackPort();
// Calls launch with free loopback ports until one launches. The port launched on, or the last
// failure.
Result<int> LaunchOnFreePort(const std::function<Status(int port)>& launch);

// Runs a program found on PATH and waits for it; extra_env entries are "NAME=value".
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env = {});

// A real redis-server on a free loopback port, protected by a random password, with its own
// data directory. Stop and Restart keep the port and the data (an append-only file), so that a
// test can take the server away and bring it back. With TLS the server speaks only TLS and
// requires client certificates, all made by the openssl command for this server. The server is
// stopped on destruction and killed with the test process. Not thread-safe.
class RedisServer {
 public:
    struct Options {
        bool tls = false;
        bool persistence = true;  // keep the data across Restart
    };

    static Result<std::unique_ptr<RedisServer>> Start(Options options);
    static Result<std::unique_ptr<RedisServer>> Start() { return Start(Options{}); }
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Shuts the server down (SIGTERM, which flushes the append-only file) and waits for it.
    Status Stop();
    // Starts it again on the same port with the same data.
    Status Restart();
    bool Running() const { return pid_ > 0; }

    int Port() const { return port_; }
    std::string Address() const;
    const std::string& Password() const { return password_; }
    bool TLS() const { return options_.tls; }
    std::string CAFile() const;
    std::string ClientCertFile() const;
    std::string ClientKeyFile() const;

    // Bus settings for this server: address, password, timeouts of a few seconds and, with
    // TLS, the CA file and the client certificate.
    messaging::RedisConfig Config() const;

    // Runs redis-cli against the server (raw output, one value a line) and returns its output.
    Result<std::string> Cli(const std::vector<std::string>& args) const;

 private:
    explicit RedisServer(Options options);
    Status makeCertificates();
    Status launch();

    Options options_;
    TempDir dir_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace trevask::testing
