// Feeds arbitrary answers to what the MCP probe reads of a hosted server: a content type, a
// session header and a body (JSON or an event stream), as "<type>\n<session>\n<body>". Nothing
// may throw or crash; what is kept is bounded and a result is always an object.
#include <cstdint>
#include <string>
#include <string_view>

#include "execution/model/mcp_answer.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// The next line of input, consumed.
std::string line(std::string_view& input) {
    size_t end = input.find('\n');
    std::string out(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace trevask::execution::model;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string content_type = line(input);
    const std::string session = line(input);
    const std::string body(input);

    if (checkSessionID(session)) {
        check(!session.empty() && session.size() <= 256);
    }
    for (const char* method : {"initialize", "tools/list"}) {
        auto result = readMCPResult(method, content_type, body, method[0] == 'i' ? 1 : 2);
        if (!result) {
            continue;
        }
        check(result->is_object());
        MCPProbeResult probe;
        if (readInitializeResult(*result, probe)) {
            check(probe.ServerName.size() <= 256 && probe.ServerVersion.size() <= 256 &&
                  probe.ProtocolVersion.size() <= 256 && probe.Capabilities.size() <= 32);
        }
        if (readToolsResult(*result, probe)) {
            check(probe.ToolsCount.has_value() && *probe.ToolsCount >= 0);
        }
    }
    return 0;
}
