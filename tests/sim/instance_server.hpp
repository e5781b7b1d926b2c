#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"

namespace trevask::sim {

// The SHA-256 of data as lower-case hex, as GET /_test/environment reports values.
std::string SHA256Hex(std::string_view data);

// How an instance's MCP server answers on /mcp (Streamable HTTP transport).
enum class MCPAnswer {
    kJSON,             // every answer as application/json
    kEventStream,      // every answer as text/event-stream, one message per event
    kInitializeError,  // initialize answers a JSON-RPC error
    kSilent,           // never answers (the request hangs until the instance stops)
    kNone,             // no MCP endpoint: 404
    kRaw,              // HealthScript::raw, byte for byte, to every request
};

// An MCP answer byte for byte, as a hostile server may send it: status 200 with this content
// type, the body, then filler_bytes more bytes ('a') written as the client takes them, and the
// end of the answer unless it is endless.
struct RawMCPAnswer {
    std::string content_type = "application/json";
    std::string session;  // sent as Mcp-Session-Id when not empty
    std::string body;
    size_t filler_bytes = 0;
    bool endless = false;
};

// How an instance answers GET /health: the listed statuses for the first requests, in order,
// then `then` for every later one. With refuse, nothing ever listens on the port, so every
// connection is refused; with refuse_for, the port refuses connections for that long after the
// instance starts and answers afterwards.
struct HealthScript {
    std::vector<int> statuses;
    int then = 200;
    bool refuse = false;
    Duration refuse_for{};
    MCPAnswer mcp = MCPAnswer::kJSON;
    RawMCPAnswer raw;  // with MCPAnswer::kRaw
};

// The MCP server of one allocation: a port on a loopback address, taken when the allocation is
// placed (connections are refused), and a real HTTP server on it once the allocation runs,
// whose /health answers follow a script and whose /mcp speaks MCP as the script says. The
// task's environment and its files under secrets/ (rendered by Nomad from its templates) are
// kept in memory; GET /_test/environment shows their names with the SHA-256 (hex) of each
// value, {"env": {NAME: hash}, "files": {path: hash}}, so that a test can tell a secret
// arrived without anyone else seeing it. Other paths answer 404. Thread-safe.
class InstanceServer {
 public:
    // Takes a free port on host ("127.0.0.1", "127.0.0.2", ...) without listening.
    static Result<std::unique_ptr<InstanceServer>> Reserve(const std::string& host);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    int Port() const { return port_; }
    const std::string& Host() const { return host_; }

    // Starts answering as the script says (at once, later, or never).
    Status Serve(HealthScript script);
    // Replaces the script; its list starts from the first entry again.
    void SetScript(HealthScript script);
    // How many /health requests were answered.
    int HealthRequests() const;
    // The MCP requests received, in order: the JSON-RPC method of each POST, or "DELETE".
    std::vector<std::string> MCPCalls() const;
    // The environment and files the task starts with; set before Serve.
    void SetTaskInputs(std::map<std::string, std::string> env,
                       std::map<std::string, std::string> files);
    // Stops answering and gives the port back.
    void Stop();

 private:
    InstanceServer(std::string host, int port, int placeholder_fd);
    Status listen();
    int nextStatus();
    void answerMCP(http::RequestContext& c);

    const std::string host_;
    const int port_;
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    int placeholder_fd_;    // Guarded by mu_. Holds the port until the server listens.
    HealthScript script_;   // Guarded by mu_.
    size_t answered_ = 0;   // Guarded by mu_; answers since the script was set.
    int total_ = 0;         // Guarded by mu_.
    bool stopped_ = false;  // Guarded by mu_.
    std::vector<std::string> mcp_calls_;        // Guarded by mu_.
    std::set<std::string> mcp_sessions_;        // Guarded by mu_.
    int next_session_ = 0;                      // Guarded by mu_.
    std::map<std::string, std::string> env_;    // Guarded by mu_.
    std::map<std::string, std::string> files_;  // Guarded by mu_.
    std::unique_ptr<http::Server> server_;
    std::thread serve_thread_;
    std::thread delayed_listen_;
};

}  // namespace trevask::sim
