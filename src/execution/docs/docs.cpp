#include "execution/docs/docs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace trevask::execution::docs {
namespace {

// The API document. Every /v1 operation requires the ApiKeyAuth header; response bodies are
// free-form JSON objects, except the text of /health.
constexpr std::string_view kDocTemplate = R"json({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{escape .Title}}",
        "termsOfService": "http://swagger.io/terms/",
        "contact": {
            "name": "API Support"
        },
        "license": {
            "name": "Apache 2.0",
            "url": "http://www.apache.org/licenses/LICENSE-2.0.html"
        },
        "version": "{{escape .Version}}"
    },
    "host": "{{escape .Host}}",
    "basePath": "{{escape .BasePath}}",
    "paths": {
        "/health": {
            "get": {
                "description": "Basic liveness check for load balancers and orchestrators",
                "produces": ["text/plain"],
                "tags": ["health"],
                "summary": "Health check",
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "string"}}
                }
            }
        },
        "/ready": {
            "get": {
                "description": "Whether Nomad, Consul and Redis answer now; 503 names the ones that do not",
                "produces": ["application/json"],
                "tags": ["health"],
                "summary": "Readiness check",
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
                    "503": {"description": "Service Unavailable", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        },
        "/v1/admin/instances/health": {
            "get": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Get health status for all managed instances",
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "Get instance health status",
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": true, "data": {"total_count": 1, "instances": [{"endpoint_url": "http://10.0.0.5:24512", "health_status": "healthy", "instance_id": "mcp-trevask-weather-k3x7qv2a", "last_health_check": "2025-07-01T12:00:00Z", "mcp": {"capabilities": ["logging", "tools"], "checked_at": "2025-07-01T12:00:00Z", "protocol_version": "2025-06-18", "server_info": {"name": "weather", "version": "1.2.3"}, "tools_count": 2}, "server_name": "weather", "started_at": "2025-07-01T11:58:00Z", "status": "running"}]}}}},
                    "500": {"description": "Internal Server Error", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        },
        "/v1/instances": {
            "get": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Get a list of all running MCP server instances",
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "List all instances",
                "parameters": [
                    {"type": "string", "description": "Only the instances of this server ID", "name": "server_id", "in": "query", "required": false},
                    {"type": "string", "description": "Only the instances with this status, such as running, pending or dead", "name": "status", "in": "query", "required": false}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "500": {"description": "Internal Server Error", "schema": {"type": "object", "additionalProperties": true}}
                }
            },
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Start a new MCP server instance",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "Create a new instance",
                "parameters": [
                    {
                        "description": "Instance provision request with server_name",
                        "name": "instance",
                        "in": "body",
                        "required": true,
                        "schema": {"type": "object", "additionalProperties": true}
                    }
                ],
                "responses": {
                    "201": {"description": "Created", "schema": {"type": "object", "additionalProperties": true}},
                    "400": {"description": "Bad Request", "schema": {"type": "object", "additionalProperties": true}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "500": {"description": "Internal Server Error", "schema": {"type": "object", "additionalProperties": true}},
                    "503": {"description": "Service Unavailable", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        },
        "/v1/instances/{id}": {
            "get": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Get details of a specific MCP server instance",
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "Get instance by ID",
                "parameters": [
                    {"type": "string", "description": "Instance ID", "name": "id", "in": "path", "required": true}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": true, "data": {"id": "mcp-trevask-weather-k3x7qv2a", "server_name": "weather", "status": "running", "health_status": "healthy", "mcp": {"capabilities": ["logging", "tools"], "checked_at": "2025-07-01T12:00:00Z", "protocol_version": "2025-06-18", "server_info": {"name": "weather", "version": "1.2.3"}, "tools_count": 2}}}}},
                    "400": {"description": "Bad Request", "schema": {"type": "object", "additionalProperties": true}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "404": {"description": "Not Found", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        },
        "/v1/instances/{id}/logs": {
            "get": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Read the last lines of an instance's task log, or follow it: with follow=true the answer streams with chunked transfer encoding until the client goes away, the allocation stops or server.logs_max_duration passes. The allocation is the job's newest running one, else its newest one; the task is the job's first unless task is given.",
                "produces": ["text/plain"],
                "tags": ["instances"],
                "summary": "Get instance logs",
                "parameters": [
                    {"type": "string", "description": "Instance ID", "name": "id", "in": "path", "required": true},
                    {"type": "string", "description": "Which log: stdout (default) or stderr", "name": "type", "in": "query", "required": false, "enum": ["stdout", "stderr"]},
                    {"type": "integer", "description": "Lines from the end, default 100, at most 10000", "name": "tail", "in": "query", "required": false},
                    {"type": "boolean", "description": "Stream new output as it is written", "name": "follow", "in": "query", "required": false},
                    {"type": "string", "description": "Task name, default the job's first task", "name": "task", "in": "query", "required": false}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "string"}, "examples": {"text/plain": "listening on :8080\nready\n"}},
                    "400": {"description": "Bad Request", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": false, "error": {"type": "validation_error", "message": "type must be stdout or stderr"}}}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "404": {"description": "Not Found", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": false, "error": {"type": "not_found", "message": "Instance not found"}}}},
                    "503": {"description": "Service Unavailable", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": false, "error": {"type": "service_unavailable", "message": "Nomad is unavailable"}}}}
                }
            }
        },
        "/v1/instances/{id}/restart": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Restart the tasks of the instance's running allocation in place; its health then follows the usual Consul path",
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "Restart an instance",
                "parameters": [
                    {"type": "string", "description": "Instance ID", "name": "id", "in": "path", "required": true}
                ],
                "responses": {
                    "202": {"description": "Accepted", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": true, "data": {"status": "restarting"}}}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "404": {"description": "Not Found", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": false, "error": {"type": "not_found", "message": "Instance not found"}}}},
                    "409": {"description": "Conflict", "schema": {"type": "object", "additionalProperties": true}, "examples": {"application/json": {"success": false, "error": {"type": "conflict", "message": "Instance has no running allocation"}}}},
                    "503": {"description": "Service Unavailable", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        },
        "/v1/instances/{server_id}/{id}": {
            "delete": {
                "security": [{"ApiKeyAuth": []}],
                "description": "Terminate a running MCP server instance",
                "produces": ["application/json"],
                "tags": ["instances"],
                "summary": "Delete an instance",
                "parameters": [
                    {"type": "string", "description": "Server ID", "name": "server_id", "in": "path", "required": true},
                    {"type": "string", "description": "Instance ID", "name": "id", "in": "path", "required": true}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
                    "400": {"description": "Bad Request", "schema": {"type": "object", "additionalProperties": true}},
                    "401": {"description": "Unauthorized", "schema": {"type": "object", "additionalProperties": true}},
                    "404": {"description": "Not Found", "schema": {"type": "object", "additionalProperties": true}},
                    "500": {"description": "Internal Server Error", "schema": {"type": "object", "additionalProperties": true}}
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "description": "API key for service-to-service authentication",
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})json";

// The text of value inside a JSON string: escaped, without the quotes.
std::string escapeJSON(const std::string& value) {
    std::string quoted =
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

const DocInfo SwaggerInfo = {
    .Version = "1.0.0",
    .Host = "localhost:8082",
    .BasePath = "/",
    .Schemes = {},
    .Title = "Trevask Execution Service API",
    .Description = "API for managing MCP server instance lifecycle and execution",
    .InfoInstanceName = "swagger",
    .SwaggerTemplate = std::string(kDocTemplate),
    .LeftDelim = "{{",
    .RightDelim = "}}",
};

Result<std::string> DocInfo::ReadDoc() const {
    auto field = [this](std::string_view name) -> const std::string* {
        if (name == ".Version") {
            return &Version;
        }
        if (name == ".Host") {
            return &Host;
        }
        if (name == ".BasePath") {
            return &BasePath;
        }
        if (name == ".Title") {
            return &Title;
        }
        if (name == ".Description") {
            return &Description;
        }
        return nullptr;
    };
    std::string out;
    out.reserve(SwaggerTemplate.size());
    size_t pos = 0;
    for (;;) {
        size_t open = SwaggerTemplate.find(LeftDelim, pos);
        if (open == std::string::npos) {
            out.append(SwaggerTemplate, pos);
            return out;
        }
        size_t close = SwaggerTemplate.find(RightDelim, open + LeftDelim.size());
        if (close == std::string::npos) {
            return Error::New(fmt::format("template: {}: unclosed action", InfoInstanceName));
        }
        out.append(SwaggerTemplate, pos, open - pos);
        std::string_view action(SwaggerTemplate.data() + open + LeftDelim.size(),
                                close - open - LeftDelim.size());
        while (!action.empty() && action.front() == ' ') {
            action.remove_prefix(1);
        }
        while (!action.empty() && action.back() == ' ') {
            action.remove_suffix(1);
        }
        if (action == "marshal .Schemes") {
            out += nlohmann::json(Schemes).dump();
        } else if (action.starts_with("escape ") && field(action.substr(7)) != nullptr) {
            out += escapeJSON(*field(action.substr(7)));
        } else if (const std::string* value = field(action)) {
            out += *value;
        } else {
            return Error::New(
                fmt::format("template: {}: unknown action \"{}\"", InfoInstanceName, action));
        }
        pos = close + RightDelim.size();
    }
}

Result<std::string> ReadDoc(std::string_view name) {
    // One document per program; the name is the one it was registered under.
    if (name != SwaggerInfo.InfoInstanceName) {
        return Error::New(fmt::format("no swagger document registered under \"{}\"", name));
    }
    return SwaggerInfo.ReadDoc();
}

}  // namespace trevask::execution::docs
