#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "common/core/time.hpp"

// What the MCP probe reads of a server's answers. Every server is code the service's operators
// did not write: these read any bytes without throwing, keep only bounded texts, and fail on
// members of the wrong type. Kept apart from the probe's transport so that they can be fuzzed
// alone.
namespace trevask::execution::model {

// The protocol version the probe asks for.
inline constexpr std::string_view kMCPProtocolVersion = "2025-06-18";

// What one probe learnt of an instance's MCP server.
struct MCPProbeResult {
    bool Initialized = false;  // initialize answered with a result
    std::string ProtocolVersion;
    std::string ServerName;
    std::string ServerVersion;
    std::vector<std::string> Capabilities;
    std::optional<int64_t> ToolsCount;
    Time CheckedAt;
    std::string Error;  // empty when the probe succeeded
};

// The JSON-RPC message of an answer: the body of application/json, or among the data of
// text/event-stream events the response whose id is id.
Result<nlohmann::json> decodeMCPAnswer(const std::string& content_type, const std::string& body,
                                       int64_t id);
// The "result" object of the answer to the request id of method, or why there is none (the
// server answered a JSON-RPC error, no result, or something else).
Result<nlohmann::json> readMCPResult(std::string_view method, const std::string& content_type,
                                     const std::string& body, int64_t id);
// The protocol version, the server's name and version (no control characters) and the names of
// its capabilities, from initialize's result.
Status readInitializeResult(const nlohmann::json& result, MCPProbeResult& out);
// The number of tools, from tools/list's result; every tool is an object with a name.
Status readToolsResult(const nlohmann::json& result, MCPProbeResult& out);
// A session ID the probe may send back: 1 to 256 visible ASCII characters.
Status checkSessionID(std::string_view id);

}  // namespace trevask::execution::model
