/*
 * Turns the raw HTTP answers of an MCP server into checked, size-limited probe results.
 * readMCPResult calls decodeMCPAnswer to find the JSON-RPC message and then extracts its result
 * object, which readInitializeResult or readToolsResult reads into the probe's record. Those two
 * readers collect into locals and write to the record only after the whole answer has passed, so a
 * failed answer leaves it unchanged. The session ID check stands apart and works on the bare text.
 */
#include "execution/model/mcp_answer.hpp"

#include <algorithm>

#include "common/core/json.hpp"
#include "common/core/strings.hpp"

namespace trevask::execution::model {
namespace {

using nlohmann::json;

// What a probe keeps of a server's own texts, so that a hostile server cannot grow the record
// the service holds for it.
constexpr size_t kMaxTextBytes = 256;
// Capabilities beyond this number are dropped without failing the probe.
constexpr size_t kMaxCapabilities = 32;
constexpr size_t kMaxSessionIDBytes = 256;

// A text of the server's, cut to a length the record can hold.
std::string bounded(std::string_view text) {
    return TruncateUTF8(text, kMaxTextBytes);
}

// Names and versions are shown to operators and written to logs: no control characters.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61, pass as less than 0x20
        // and get accented names refused.
        auto uc = static_cast<unsigned char>(c);
        return uc < 0x20 || uc == 0x7F;
    });
}

}  // namespace

// The media type is compared without its parameters or letter case, so "Application/JSON;
// charset=utf-8" counts as application/json. Only the event-stream branch compares id; a JSON body
// is returned as it is.
Result<nlohmann::json> decodeMCPAnswer(const std::string& content_type, const std::string& body,
                                       int64_t id) {
    std::string type = ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
    if (type == "application/json") {
        auto doc = ParseJSON(body);
        if (!doc || !doc->is_object()) {
            return Error::New("not a JSON-RPC message");
        }
        return *doc;
    }
    if (type != "text/event-stream") {
        return Errorf("unexpected content type \"{}\"", TruncateUTF8(content_type, kMaxTextBytes));
    }
    // Events are separated by blank lines; the data lines of one event make one message.
    std::string data;
    // Closes the current event and returns its message only if that carries the wanted id.
    // Notifications without an id, unparsable data and other ids give nullopt, and the scan goes
    // on. The buffer is cleared before the outcome is known, so a skipped event can't leak into
    // the next one.
    auto flush = [&]() -> std::optional<json> {
        if (data.empty()) {
            return std::nullopt;
        }
        auto doc = ParseJSON(data);
        data.clear();
        int64_t got = 0;
        if (doc && FindMember(*doc, "id") != nullptr && JSONReader(*doc).Read("id", got).Ok() &&
            got == id) {
            return *doc;
        }
        return std::nullopt;
    };
    for (std::string_view line : Split(body, "\n")) {
        // Split cuts at "\n" only, so with CRLF line ends a blank line arrives as "\r" and would
        // not end the event.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            if (auto msg = flush()) {
                return *msg;
            }
            continue;
        }
        // Lines with other fields, such as "event:" or "id:", are ignored. One space after the
        // colon belongs to the framing and is removed; further spaces are data.
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) {
                line.remove_prefix(1);
            }
            if (!data.empty()) {
                data += '\n';
            }
            data.append(line);
        }
    }
    // The last event may lack its closing blank line, so what is still buffered gets a try.
    if (auto msg = flush()) {
        return *msg;
    }
    return Error::New("the event stream ended without the response");
}

Result<nlohmann::json> readMCPResult(std::string_view method, const std::string& content_type,
                                     const std::string& body, int64_t id) {
    auto answer = decodeMCPAnswer(content_type, body, id);
    if (!answer) {
        return Wrap(fmt::format("{} answer", method), answer.error());
    }
    // Looked at before the result, so a message that holds both counts as an error.
    if (const json* err = FindMember(*answer, "error")) {
        int64_t code = 0;
        std::string message;
        JSONReader in(*err);
        in.Read("code", code).Read("message", message);
        // For example, code -32601 with "Method not found" in answer to tools/list gives
        // "tools/list answered error -32601: Method not found", while an error that is a bare
        // string is reported as malformed.
        if (!err->is_object() || !in.Ok()) {
            return Errorf("{} answered a malformed error", method);
        }
        return Errorf("{} answered error {}: {}", method, code, bounded(message));
    }
    const json* result = FindMember(*answer, "result");
    if (result == nullptr || !result->is_object()) {
        return Errorf("{} answer has no result", method);
    }
    return *result;
}

Status readInitializeResult(const nlohmann::json& result, MCPProbeResult& out) {
    JSONReader in(result);
    std::string protocol_version, name, version;
    std::vector<std::string> capabilities;
    in.Read("protocolVersion", protocol_version);
    in.Object("serverInfo", [&](JSONReader& info) {
        info.Read("name", name).Read("version", version);
        for (auto [member, text] : {std::pair{"name", &name}, std::pair{"version", &version}}) {
            // Tests the full text, before it is cut, so a control character beyond byte 256 still
            // fails the answer.
            if (hasControlCharacter(*text)) {
                info.Fail(member, "holds a control character");
            }
        }
    });
    in.Custom("capabilities", [&](const json& caps) -> std::optional<std::string> {
        if (!caps.is_object()) {
            return fmt::format("is {}, not an object", caps.type_name());
        }
        // Only the names are kept. The JSON object iterates in sorted key order, so when the limit
        // cuts the list, the names that sort first remain.
        for (const auto& [capability, value] : caps.items()) {
            if (capabilities.size() == kMaxCapabilities) {
                break;
            }
            capabilities.push_back(bounded(capability));
        }
        return std::nullopt;
    });
    if (Status read = in.Done(); !read) {
        return Wrap("initialize answer", read.error());
    }
    out.ProtocolVersion = bounded(protocol_version);
    out.ServerName = bounded(name);
    out.ServerVersion = bounded(version);
    out.Capabilities = std::move(capabilities);
    return Ok();
}

Status readToolsResult(const nlohmann::json& result, MCPProbeResult& out) {
    // Tells a missing list from an empty one: {"tools": []} is a valid answer with a count of 0.
    if (FindMember(result, "tools") == nullptr) {
        return Error::New("tools/list answer has no tools");
    }
    int64_t count = 0;
    JSONReader in(result);
    in.Each("tools", [&](JSONReader& tool) {
        std::string name;
        tool.Require("name", name);
        // Also counts a tool whose name was refused, but the check of Done below then discards the
        // count.
        count++;
    });
    if (Status read = in.Done(); !read) {
        return Wrap("tools/list answer", read.error());
    }
    out.ToolsCount = count;
    return Ok();
}

Status checkSessionID(std::string_view id) {
    // An empty text passes all_of, hence the separate test for it. Bytes from 0x80 up fail whether
    // char is signed (negative) or unsigned (too large).
    const bool visible =
        std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (id.empty() || id.size() > kMaxSessionIDBytes || !visible) {
        return Error::New("invalid Mcp-Session-Id");
    }
    return Ok();
}

}  // namespace trevask::execution::model
