#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {

// The first of the programs that is not on PATH, for a test to skip with; empty when all are.
std::optional<std::string> MissingProgram(const std::vector<std::string>& names);

// A real container registry (Debian's docker-registry, CNCF Distribution) on a free loopback
// port in plain HTTP, with its own storage directory; optionally behind htpasswd Basic
// authentication (made with the htpasswd tool). Stopped on destruction. Not thread-safe.
class RegistryServer {
 public:
    struct Options {
        // With a username, every request needs these Basic credentials.
        std::string username;
        std::string password;
    };

    static Result<std::unique_ptr<RegistryServer>> Start(Options options);
    static Result<std::unique_ptr<RegistryServer>> Start() { return Start(Options{}); }
    ~RegistryServer();
    RegistryServer(const RegistryServer&) = delete;
    RegistryServer& operator=(const RegistryServer&) = delete;

    // "127.0.0.1:<port>": the registry part of references to it.
    std::string Host() const;
    // "http://127.0.0.1:<port>"
    std::string URL() const;
    int Port() const { return port_; }
    const Options& GetOptions() const { return options_; }
    // What the registry has logged so far.
    std::string Log() const;

 private:
    explicit RegistryServer(Options options) : options_(std::move(options)) {}
    Status launch();

    Options options_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace trevask::testing
