/*
 * Produces the description of the execution service's HTTP API in two forms from one template:
 * OpenAPI 3.1 as filled-in text, and Swagger 2.0 derived from it. For the second form,
 * ReadSwagger2 fills the same template through DocInfo::ReadDoc, parses the text and hands it to
 * ToSwagger2, which walks the paths, schemas and security schemes with the helpers in the unnamed
 * namespace. The helpers read the parsed document and build new values, so the source is never
 * changed. Failures come back as Result errors, and the first one ends the conversion, so a
 * partial document is never returned.
 */
#include "execution/docs/docs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/core/json.hpp"

namespace trevask::execution::docs {
namespace {

using nlohmann::json;

// The API document. Every /v1 operation needs a bearer token; /health, /ready, /metrics and this
// document need none. The Swagger 2.0 form is derived from it (ToSwagger2), so schemas keep to
// what both can say: no oneOf or anyOf, "null" only beside one other type.
constexpr std::string_view kDocTemplate = R"json(
{
    "openapi": "3.1.0",
    "info": {
        "title": "{{escape .Title}}",
        "description": "{{escape .Description}}",
        "version": "{{escape .Version}}",
        "contact": {"name": "API Support"},
        "license": {"name": "Apache 2.0", "url": "https://www.apache.org/licenses/LICENSE-2.0.html"}
    },
    "servers": [{"url": "/", "description": "The service that serves this document"}],
    "security": [{"bearerAuth": []}],
    "tags": [
        {"name": "health", "description": "Liveness, readiness and metrics, for load balancers, orchestrators and Prometheus"},
        {"name": "instances", "description": "MCP server instances, each one a Nomad job of this service"},
        {"name": "docs", "description": "This API document"}
    ],
    "paths": {
        "/health": {
            "get": {
                "operationId": "getHealth",
                "tags": ["health"],
                "summary": "Health check",
                "description": "Basic liveness check for load balancers and orchestrators",
                "security": [],
                "responses": {
                    "200": {"description": "OK", "content": {"text/plain": {"schema": {"type": "string"}, "example": "OK"}}},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        },
        "/ready": {
            "get": {
                "operationId": "getReady",
                "tags": ["health"],
                "summary": "Readiness check",
                "description": "Whether Nomad, Consul and Redis answer now; 503 names the ones that do not",
                "security": [],
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ReadyAnswer"}, "example": {"data": {"checks": {"consul": "ok", "nomad": "ok", "redis": "ok", "subscriptions": "ok"}, "role": "leader", "status": "ready"}, "success": true}}}},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"},
                    "503": {"description": "Service Unavailable", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "service_unavailable", "message": "Dependencies not ready: redis", "details": {"checks": {"consul": "ok", "nomad": "ok", "redis": "unavailable", "subscriptions": "ok"}, "role": "follower"}}}}}}
                }
            }
        },
        "/metrics": {
            "get": {
                "operationId": "getMetrics",
                "tags": ["health"],
                "summary": "Prometheus metrics",
                "description": "The service's metrics in the Prometheus text exposition format, at telemetry.metrics_path",
                "security": [],
                "responses": {
                    "200": {"description": "OK", "content": {"text/plain": {"schema": {"type": "string"}, "example": "# TYPE trevask_execution_ready gauge\ntrevask_execution_ready 1\n"}}},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        },
        "/openapi.json": {
            "get": {
                "operationId": "getOpenAPIDocument",
                "tags": ["docs"],
                "summary": "API document",
                "description": "This document, OpenAPI 3.1. The API browser at /swagger/index.html shows it; /swagger/doc.json serves the same API as Swagger 2.0.",
                "security": [],
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"type": "object"}, "example": {"openapi": "3.1.0"}}}},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        },
        "/v1/admin/instances/health": {
            "get": {
                "operationId": "getInstancesHealth",
                "tags": ["instances"],
                "summary": "Get instance health status",
                "description": "Get health status for all managed instances, each with the endpoint Consul knows and its last MCP probe",
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/InstancesHealthAnswer"}, "example": {"success": true, "data": {"total_count": 1, "instances": [{"endpoint_url": "http://10.0.0.5:24512", "health_status": "healthy", "instance_id": "mcp-trevask-weather-k3x7qv2a", "last_health_check": "2025-07-01T12:00:00Z", "mcp": {"capabilities": ["logging", "tools"], "checked_at": "2025-07-01T12:00:00Z", "protocol_version": "2025-06-18", "server_info": {"name": "weather", "version": "1.2.3"}, "tools_count": 2}, "server_name": "weather", "started_at": "2025-07-01T11:58:00Z", "status": "running"}]}}}}},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        },
        "/v1/instances": {
            "get": {
                "operationId": "listInstances",
                "tags": ["instances"],
                "summary": "List all instances",
                "description": "Get a list of all running MCP server instances",
                "parameters": [
                    {"name": "server_id", "in": "query", "required": false, "description": "Only the instances of this server ID", "schema": {"type": "string"}, "example": "srv-weather"},
                    {"name": "status", "in": "query", "required": false, "description": "Only the instances with this status, such as running, pending or dead", "schema": {"type": "string"}, "example": "running"}
                ],
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/InstanceListAnswer"}, "example": {"success": true, "data": [{"id": "mcp-trevask-weather-k3x7qv2a", "server_id": "srv-weather", "server_name": "weather", "status": "running", "started_at": "2025-07-01T11:58:00Z", "job_id": "mcp-trevask-weather-k3x7qv2a", "last_health_check": "2025-07-01T12:00:00Z", "health_status": "healthy", "groups": ["default"], "description": "", "requires_secrets": false, "stopped_at": "0001-01-01T00:00:00Z", "is_trevask_instance": true, "adapters": null}]}}}},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            },
            "post": {
                "operationId": "createInstance",
                "tags": ["instances"],
                "summary": "Create a new instance",
                "description": "Start a new MCP server instance. The answer comes at once: status provisioning while the launch runs in the background, or the running job when the server already has one that answers its health check.",
                "x-codegen-request-body-name": "instance",
                "requestBody": {
                    "description": "Instance provision request with server_name",
                    "required": true,
                    "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ProvisionRequest"}, "example": {"server_id": "srv-weather", "server_name": "weather", "is_trevask_instance": true, "config": {"identifier": "ghcr.io/acme/weather:1.2.3"}, "groups": ["default"]}}}
                },
                "responses": {
                    "201": {"description": "Created", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/StartedAnswer"}, "example": {"success": true, "data": {"status": "provisioning", "labels": null, "created_at": "0001-01-01T00:00:00Z"}}}}},
                    "400": {"$ref": "#/components/responses/BadRequest"},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "413": {"description": "Content Too Large: the body is longer than server.max_body_bytes", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "validation_error", "message": "Request body too large", "details": {"max_body_bytes": 1048576}}}}}},
                    "422": {"description": "Unprocessable Content: a well-formed request that is refused, such as an unsigned image or missing required secrets", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "validation_error", "message": "image not signed: ghcr.io/acme/weather:1.2.3"}}}}},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"},
                    "503": {"description": "Service Unavailable: nothing was launched; ask again", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "service_unavailable", "message": "Nomad unavailable, try again"}}}}}
                }
            }
        },
        "/v1/instances/{id}": {
            "get": {
                "operationId": "getInstance",
                "tags": ["instances"],
                "summary": "Get instance by ID",
                "description": "Get details of a specific MCP server instance, with the endpoint of its Consul service when it runs and its last MCP probe",
                "parameters": [{"$ref": "#/components/parameters/InstanceID"}],
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/InstanceAnswer"}, "example": {"success": true, "data": {"id": "mcp-trevask-weather-k3x7qv2a", "server_id": "srv-weather", "server_name": "weather", "status": "running", "started_at": "2025-07-01T11:58:00Z", "endpoint_url": "http://10.0.0.5:24512", "job_id": "mcp-trevask-weather-k3x7qv2a", "last_health_check": "2025-07-01T12:00:00Z", "health_status": "healthy", "groups": ["default"], "description": "", "requires_secrets": false, "stopped_at": "0001-01-01T00:00:00Z", "is_trevask_instance": true, "adapters": null, "image": "ghcr.io/acme/weather:1.2.3", "image_digest": "sha256:4f1c0b6d9e2a7c3b5d8e1f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c", "mcp": {"capabilities": ["logging", "tools"], "checked_at": "2025-07-01T12:00:00Z", "protocol_version": "2025-06-18", "server_info": {"name": "weather", "version": "1.2.3"}, "tools_count": 2}}}}}},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "404": {"$ref": "#/components/responses/NotFound"},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        },
        "/v1/instances/{id}/logs": {
            "get": {
                "operationId": "getInstanceLogs",
                "tags": ["instances"],
                "summary": "Get instance logs",
                "description": "Read the last lines of an instance's task log, or follow it: with follow=true the answer streams with chunked transfer encoding until the client goes away, the allocation stops or server.logs_max_duration passes. The allocation is the job's newest running one, else its newest one; the task is the job's first unless task is given.",
                "parameters": [
                    {"$ref": "#/components/parameters/InstanceID"},
                    {"name": "type", "in": "query", "required": false, "description": "Which log: stdout (default) or stderr", "schema": {"type": "string", "enum": ["stdout", "stderr"], "default": "stdout"}, "example": "stderr"},
                    {"name": "tail", "in": "query", "required": false, "description": "Lines from the end, default 100, at most 10000 (more counts as 10000)", "schema": {"type": "integer", "minimum": 0, "default": 100}, "example": 50},
                    {"name": "follow", "in": "query", "required": false, "description": "Stream new output as it is written", "schema": {"type": "boolean", "default": false}, "example": true},
                    {"name": "task", "in": "query", "required": false, "description": "Task name, default the job's first task", "schema": {"type": "string"}, "example": "server"}
                ],
                "responses": {
                    "200": {"description": "OK", "content": {"text/plain": {"schema": {"type": "string"}, "example": "listening on :8080\nready\n"}}},
                    "400": {"$ref": "#/components/responses/BadRequest"},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "404": {"$ref": "#/components/responses/NotFound"},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"},
                    "503": {"$ref": "#/components/responses/NomadUnavailable"}
                }
            }
        },
        "/v1/instances/{id}/restart": {
            "post": {
                "operationId": "restartInstance",
                "tags": ["instances"],
                "summary": "Restart an instance",
                "description": "Restart the tasks of the instance's running allocation in place; its health then follows the usual Consul path",
                "parameters": [{"$ref": "#/components/parameters/InstanceID"}],
                "responses": {
                    "202": {"description": "Accepted", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/RestartAnswer"}, "example": {"success": true, "data": {"status": "restarting"}}}}},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "404": {"$ref": "#/components/responses/NotFound"},
                    "409": {"description": "Conflict: no allocation of the instance runs", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "conflict", "message": "Instance has no running allocation"}}}}},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"},
                    "503": {"$ref": "#/components/responses/NomadUnavailable"}
                }
            }
        },
        "/v1/instances/{server_id}/{id}": {
            "delete": {
                "operationId": "deleteInstance",
                "tags": ["instances"],
                "summary": "Delete an instance",
                "description": "Terminate a running MCP server instance: stops and purges the job when it is one of this service's jobs and its meta names server_id; anything else is 404 and nothing is stopped",
                "parameters": [
                    {"name": "server_id", "in": "path", "required": true, "description": "Server ID", "schema": {"type": "string"}, "example": "srv-weather"},
                    {"$ref": "#/components/parameters/InstanceID"}
                ],
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DeletedAnswer"}, "example": {"success": true, "data": {"message": "Instance deleted successfully"}}}}},
                    "401": {"$ref": "#/components/responses/Unauthorized"},
                    "404": {"$ref": "#/components/responses/NotFound"},
                    "429": {"$ref": "#/components/responses/TooManyRequests"},
                    "500": {"$ref": "#/components/responses/InternalError"}
                }
            }
        }
    },
    "components": {
        "securitySchemes": {
            "bearerAuth": {
                "type": "http",
                "scheme": "bearer",
                "bearerFormat": "JWT",
                "description": "A JWT from the identity provider, sent as Authorization: Bearer <token>"
            }
        },
        "parameters": {
            "InstanceID": {"name": "id", "in": "path", "required": true, "description": "Instance ID", "schema": {"type": "string"}, "example": "mcp-trevask-weather-k3x7qv2a"}
        },
        "responses": {
            "BadRequest": {"description": "Bad Request", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "validation_error", "message": "server_name is required", "request_id": "5f0c3c1e-8a3b-4d0e-9d53-2a4d1e6b7c90"}}}}},
            "Unauthorized": {"description": "Unauthorized: no token, or one that is not valid", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Refusal"}, "example": {"success": false, "error": "authentication required"}}}},
            "NotFound": {"description": "Not Found", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "not_found", "message": "Instance not found"}}}}},
            "TooManyRequests": {"description": "Too Many Requests: the client's token bucket (server.rate_limit) is empty", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Refusal"}, "example": {"success": false, "error": "rate limit exceeded", "retry_after": 1}}}},
            "InternalError": {"description": "Internal Server Error", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "internal_error", "message": "Failed to list instances"}}}}},
            "NomadUnavailable": {"description": "Service Unavailable: Nomad failed, or every followed log is taken", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorEnvelope"}, "example": {"success": false, "error": {"type": "service_unavailable", "message": "Nomad is unavailable"}}}}}
        },
        "schemas": {
            "ErrorEnvelope": {
                "type": "object",
                "description": "The answer to a request that failed",
                "required": ["success", "error"],
                "properties": {
                    "success": {"type": "boolean", "const": false},
                    "error": {"$ref": "#/components/schemas/ErrorBody"}
                }
            },
            "ErrorBody": {
                "type": "object",
                "description": "What failed; details and stack only outside production",
                "required": ["type", "message"],
                "properties": {
                    "type": {"type": "string", "enum": ["validation_error", "unauthorized", "forbidden", "not_found", "conflict", "internal_error", "protocol_error", "timeout", "service_unavailable"]},
                    "message": {"type": "string"},
                    "request_id": {"type": "string", "description": "The request's X-Request-ID"},
                    "trace_id": {"type": "string", "description": "The trace of the request, with tracing on"},
                    "operation": {"type": "string"},
                    "field_errors": {"type": "object", "description": "A message per request field", "additionalProperties": {"type": "string"}},
                    "details": {"description": "More about the failure, any JSON value"},
                    "stack": {"type": "string"}
                }
            },
            "Refusal": {
                "type": "object",
                "description": "The answer of the authentication stage and of the rate limiter, before any handler runs",
                "required": ["success", "error"],
                "properties": {
                    "success": {"type": "boolean", "const": false},
                    "error": {"type": "string"},
                    "retry_after": {"type": "integer", "description": "Seconds until the token bucket holds a token again"}
                }
            },
            "ReadyAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {
                    "success": {"type": "boolean", "const": true},
                    "data": {
                        "type": "object",
                        "required": ["checks", "role", "status"],
                        "properties": {
                            "checks": {"type": "object", "description": "Each dependency: ok, or why not", "additionalProperties": {"type": "string"}},
                            "role": {"type": "string", "description": "leader or follower among replicas"},
                            "status": {"type": "string", "const": "ready"}
                        }
                    }
                }
            },
            "ProvisionRequest": {
                "type": "object",
                "required": ["server_name"],
                "properties": {
                    "server_id": {"type": "string"},
                    "server_name": {"type": "string"},
                    "config": {"type": "object", "description": "The server's configuration; identifier names the image", "additionalProperties": true, "properties": {"identifier": {"type": "string"}}},
                    "groups": {"type": ["array", "null"], "items": {"type": "string"}},
                    "description": {"type": "string"},
                    "is_trevask_instance": {"type": "boolean"},
                    "remote_url": {"type": "string"},
                    "requires_secrets": {"type": "boolean"},
                    "secrets_required_for": {"type": "string"},
                    "adapters": {"type": ["array", "null"], "items": {"type": "string"}},
                    "secret_template": {"type": "object", "description": "The secrets the server needs, by name", "additionalProperties": true}
                }
            },
            "StartedAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {
                    "success": {"type": "boolean", "const": true},
                    "data": {
                        "type": "object",
                        "required": ["status"],
                        "properties": {
                            "id": {"type": "string", "description": "The Nomad job, when one already runs"},
                            "name": {"type": "string"},
                            "image": {"type": "string"},
                            "status": {"type": "string", "description": "provisioning, or running for a job that already runs"},
                            "labels": {"type": ["object", "null"], "additionalProperties": {"type": "string"}},
                            "created_at": {"type": "string", "format": "date-time"},
                            "server_name": {"type": "string"},
                            "endpoint_url": {"type": "string"}
                        }
                    }
                }
            },
            "MCPProbe": {
                "type": "object",
                "description": "The last MCP probe of an instance",
                "required": ["capabilities", "checked_at", "protocol_version", "server_info", "tools_count"],
                "properties": {
                    "capabilities": {"type": "array", "items": {"type": "string"}},
                    "checked_at": {"type": "string", "format": "date-time"},
                    "error": {"type": "string", "description": "Why the probe failed"},
                    "protocol_version": {"type": "string"},
                    "server_info": {"type": "object", "required": ["name", "version"], "properties": {"name": {"type": "string"}, "version": {"type": "string"}}},
                    "tools_count": {"type": ["integer", "null"]}
                }
            },
            "Instance": {
                "type": "object",
                "description": "One running or starting instance of an MCP server",
                "required": ["id", "server_id", "server_name", "status", "last_health_check", "health_status"],
                "properties": {
                    "id": {"type": "string"},
                    "server_id": {"type": "string"},
                    "server_name": {"type": "string"},
                    "status": {"type": "string", "description": "Such as running, pending or dead"},
                    "started_at": {"type": "string", "format": "date-time"},
                    "endpoint_url": {"type": "string", "description": "Scheme, host and port of its Consul service; not in the list"},
                    "config": {"type": "object", "additionalProperties": true},
                    "job_id": {"type": "string"},
                    "last_health_check": {"type": "string", "format": "date-time"},
                    "health_status": {"type": "string", "enum": ["healthy", "unhealthy", "unknown"]},
                    "groups": {"type": ["array", "null"], "items": {"type": "string"}},
                    "description": {"type": "string"},
                    "requires_secrets": {"type": "boolean"},
                    "secrets_required_for": {"type": "string"},
                    "stopped_at": {"type": "string", "format": "date-time"},
                    "is_trevask_instance": {"type": "boolean"},
                    "adapters": {"type": ["array", "null"], "items": {"type": "string"}},
                    "secret_template": {"type": "object", "additionalProperties": true},
                    "image": {"type": "string", "description": "A hosted instance's image, inspect answer only"},
                    "image_digest": {"type": "string"},
                    "secrets": {"type": "array", "description": "Names and targets of the secrets Vault injects, never a value", "items": {"type": "object", "additionalProperties": true}},
                    "mcp": {"$ref": "#/components/schemas/MCPProbe"}
                }
            },
            "InstanceAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {"success": {"type": "boolean", "const": true}, "data": {"$ref": "#/components/schemas/Instance"}}
            },
            "InstanceListAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {"success": {"type": "boolean", "const": true}, "data": {"type": "array", "items": {"$ref": "#/components/schemas/Instance"}}}
            },
            "InstanceHealth": {
                "type": "object",
                "required": ["endpoint_url", "health_status", "instance_id", "last_health_check", "server_name", "started_at", "status"],
                "properties": {
                    "endpoint_url": {"type": "string"},
                    "health_status": {"type": "string", "enum": ["healthy", "unhealthy", "unknown"]},
                    "instance_id": {"type": "string"},
                    "last_health_check": {"type": "string", "format": "date-time"},
                    "mcp": {"$ref": "#/components/schemas/MCPProbe"},
                    "server_name": {"type": "string"},
                    "started_at": {"type": ["string", "null"], "format": "date-time"},
                    "status": {"type": "string"}
                }
            },
            "InstancesHealthAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {
                    "success": {"type": "boolean", "const": true},
                    "data": {
                        "type": "object",
                        "required": ["instances", "total_count"],
                        "properties": {
                            "instances": {"type": "array", "items": {"$ref": "#/components/schemas/InstanceHealth"}},
                            "total_count": {"type": "integer", "minimum": 0}
                        }
                    }
                }
            },
            "DeletedAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {"success": {"type": "boolean", "const": true}, "data": {"type": "object", "required": ["message"], "properties": {"message": {"type": "string"}}}}
            },
            "RestartAnswer": {
                "type": "object",
                "required": ["success", "data"],
                "properties": {"success": {"type": "boolean", "const": true}, "data": {"type": "object", "required": ["status"], "properties": {"status": {"type": "string", "const": "restarting"}}}}
            }
        }
    }
}
)json";

// The trailing slash belongs to the prefix: cutting these 21 characters off a reference leaves the
// bare schema name, which must match the key ToSwagger2 stores under definitions.
constexpr std::string_view kSchemaRefs = "#/components/schemas/";

// The text of value inside a JSON string: escaped, without the quotes.
std::string escapeJSON(const std::string& value) {
    std::string quoted =
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A dumped string has a quote at each end, so its size is at least 2 and the subtraction
    // cannot wrap. For example a"b dumps as "a\"b", six characters, and the middle four, a\"b, are
    // returned. The template writes the surrounding quotes itself.
    return quoted.substr(1, quoted.size() - 2);
}

// Reads the text of a reference for swaggerSchema and resolve. The outcome of the read is dropped,
// so a caller is not told of a failure and gets whatever out holds, which starts empty. Both
// callers test the prefix of the text before they use it as a reference.
std::string textOf(const json& value) {
    std::string out;
    (void)ReadJSONValue(value, out);
    return out;
}

// A schema in the form Swagger 2.0 reads: a type list with "null" becomes its other type and
// x-nullable, const an enum of one value, and references point into definitions.
json swaggerSchema(const json& schema) {
    // Some keywords take a plain value where a schema could stand: additionalProperties is true
    // for the config member of ProvisionRequest. Such a value passes through unchanged, and this
    // is also where the recursion ends.
    if (!schema.is_object()) {
        return schema;
    }
    // A default-constructed json is null, so starting from an object makes an empty schema come
    // out as {} and not as null.
    json out = json::object();
    for (const auto& member : schema.items()) {
        const std::string& key = member.key();
        const json& value = member.value();
        if (key == "$ref") {
            // References are rewritten, not followed. A shared schema such as Instance therefore
            // stays one definition, and a schema that referred to itself could not make the
            // recursion endless.
            std::string ref = textOf(value);
            if (ref.starts_with(kSchemaRefs)) {
                // "#/components/schemas/Instance" becomes "#/definitions/Instance". A reference
                // with another prefix keeps its text.
                ref = "#/definitions/" + ref.substr(kSchemaRefs.size());
            }
            out[key] = ref;
        } else if (key == "type" && value.is_array()) {
            // ["array", "null"] yields type "array" and x-nullable true, in whichever order the
            // two stand. With two types besides "null" the later would overwrite the earlier,
            // which is why the template may name only one.
            for (const json& type : value) {
                if (type == "null") {
                    out["x-nullable"] = true;
                } else {
                    out["type"] = type;
                }
            }
        } else if (key == "const") {
            // Swagger 2.0 has no const keyword. json::array states outright that a list is wanted,
            // so "const": false becomes "enum": [false].
            out["enum"] = json::array({value});
        } else if (key == "properties") {
            // Member names here are property names, never keywords.
            out[key] = json::object();
            // Each property value is a schema of its own and goes through the whole conversion
            // again. ErrorBody shows why the names need their own loop: it has a property called
            // type, which the branches above would take for the type keyword.
            for (const auto& property : value.items()) {
                out[key][property.key()] = swaggerSchema(property.value());
            }
        } else if (key == "items" || key == "additionalProperties") {
            // Both keywords can hold a whole schema with references inside, such as the items of
            // InstanceListAnswer, so they need the recursion. A plain true under
            // additionalProperties comes back untouched.
            out[key] = swaggerSchema(value);
        } else {
            // Copied without looking inside, which suits keywords such as required, format or
            // minimum. A new keyword that holds nested schemas needs its own branch, or the
            // references under it would still point into components.
            out[key] = value;
        }
    }
    return out;
}

// The value a local reference ("#/components/responses/NotFound") names, or value itself when it
// is no reference.
Result<json> resolve(const json& doc, const json& value) {
    // Takes inline and referenced values alike, so callers need not tell them apart: for
    // createInstance the 201 response is written in place while its 401 is a reference. Only one
    // step is taken, and a reference found at the target is not followed.
    const json* ref = value.is_object() ? FindMember(value, "$ref") : nullptr;
    if (ref == nullptr) {
        return value;
    }
    std::string pointer = textOf(*ref);
    // The lookup has nothing but doc to search, so a reference to another file or address is an
    // error and not a value passed on unresolved.
    if (!pointer.starts_with("#/")) {
        return Errorf("reference \"{}\" is not local", pointer);
    }
    try {
        // Dropping the leading "#" turns the fragment into a JSON pointer:
        // "#/components/responses/NotFound" becomes "/components/responses/NotFound", three keys
        // followed from the root of doc.
        json::json_pointer path(pointer.substr(1));
        // The check has to come first: doc is const, so operator[] cannot insert a missing key,
        // and looking up an absent one that way is not allowed.
        if (doc.contains(path)) {
            return doc[path];
        }
    } catch (const json::exception& e) {
        // The json_pointer constructor throws on malformed text, for instance a "~" not followed
        // by 0 or 1. Turning that into an error here keeps exceptions of the JSON library away
        // from the callers, which look only at the Result.
        return Errorf("reference \"{}\": {}", pointer, e.what());
    }
    // Reached when the pointer is well formed but its path does not exist in doc, as after a
    // misspelt or renamed component.
    return Errorf("reference \"{}\" names nothing", pointer);
}

// A parameter with its schema's keywords inlined, as 2.0 has them; its example becomes
// x-example.
json swaggerParameter(const json& param) {
    json out = json::object();
    for (const auto& member : param.items()) {
        if (member.key() == "schema") {
            // The converted schema needs a name of its own: items() refers to the object it is
            // called on, and a temporary in the loop header could be gone before the first pass.
            const json schema = swaggerSchema(member.value());
            for (const auto& keyword : schema.items()) {
                // The tail parameter ends up with type integer, minimum 0 and default 100 beside
                // its name and in. Members are visited in key order, description before schema, so
                // a description inside the schema would replace the parameter's own.
                out[keyword.key()] = keyword.value();
            }
        } else if (member.key() == "example") {
            // Parameters in 2.0 have no example keyword; the x- prefix makes it an extension that
            // readers may ignore.
            out["x-example"] = member.value();
        } else {
            out[member.key()] = member.value();
        }
    }
    return out;
}

// Adds each media type of content to types, once.
void addMediaTypes(const json& content, json& types) {
    for (const auto& media : content.items()) {
        // types can already hold entries from earlier calls, because swaggerOperation passes one
        // list for all its responses. The search covers those too, and the list keeps the order in
        // which types were first met.
        if (std::find(types.begin(), types.end(), media.key()) == types.end()) {
            types.push_back(media.key());
        }
    }
}

// A response: the schema of its first media type, the example of each.
json swaggerResponse(const json& response, json& produces) {
    json out = json::object();
    if (const json* description = FindMember(response, "description")) {
        out["description"] = *description;
    }
    const json* content = FindMember(response, "content");
    // A response without a body has no content. It then consists of its description alone and adds
    // nothing to produces.
    if (content == nullptr) {
        return out;
    }
    // In 2.0 the media types belong to the operation and not to the single response, so they are
    // collected in the caller's list.
    addMediaTypes(*content, produces);
    for (const auto& media : content->items()) {
        // A 2.0 response has room for one schema, so the first one found stays. Members come in
        // key order, which puts application/json before text/plain whatever the order in the
        // template.
        if (const json* schema = FindMember(media.value(), "schema");
            schema && !out.contains("schema")) {
            out["schema"] = swaggerSchema(*schema);
        }
        if (const json* example = FindMember(media.value(), "example")) {
            // Examples in 2.0 are keyed by media type, so none has to be dropped. The examples
            // member comes into being with the first one and is absent when there are none.
            out["examples"][media.key()] = *example;
        }
    }
    return out;
}

// Converts one method of one path. Referenced parameters, request bodies and responses are
// resolved here and written out in full, since ToSwagger2 carries only the schemas over as shared
// definitions. Errors are passed up as they are; ToSwagger2 adds the method and path.
Result<json> swaggerOperation(const json& doc, const json& op) {
    json out = json::object();
    for (std::string_view key : {"tags", "summary", "description", "operationId", "security"}) {
        // An empty security list must be copied as well: on /health it lifts the bearer
        // requirement that holds for the whole document, and without it the 2.0 form would show
        // the route as needing a token. An absent one leaves that requirement in force.
        if (const json* value = FindMember(op, key)) {
            out[std::string(key)] = *value;
        }
    }
    json params = json::array();
    if (const json* list = FindMember(op, "parameters")) {
        for (const json& param : *list) {
            // The path parameter InstanceID is shared by several operations through a reference;
            // each of them gets its own copy.
            auto resolved = resolve(doc, param);
            if (!resolved) {
                return resolved.error();
            }
            params.push_back(swaggerParameter(*resolved));
        }
    }
    // Swagger 2.0 has no requestBody. The body becomes one more parameter with "in": "body", and
    // its media types move to the operation's consumes list.
    if (const json* found = FindMember(op, "requestBody")) {
        auto body = resolve(doc, *found);
        if (!body) {
            return body.error();
        }
        const json* name = FindMember(op, "x-codegen-request-body-name");
        // 3.1 gives a request body no name but a 2.0 parameter must have one. The extension
        // supplies it, "instance" for createInstance, and "body" stands in when the extension is
        // absent. It is read here and not copied to the output.
        json param = {{"name", name != nullptr ? *name : json("body")}, {"in", "body"}};
        for (std::string_view key : {"description", "required"}) {
            // These two sit beside content in the request body and mean the same on a parameter,
            // so they move over unchanged.
            if (const json* value = FindMember(*body, key)) {
                param[std::string(key)] = *value;
            }
        }
        json consumes = json::array();
        if (const json* content = FindMember(*body, "content")) {
            // Lists every accepted media type, although only one schema can be kept below.
            addMediaTypes(*content, consumes);
            for (const auto& media : content->items()) {
                // A body parameter has a single schema, so the loop stops at the first media type
                // that brings one. In createInstance that is application/json, whose schema
                // becomes a reference to "#/definitions/ProvisionRequest".
                if (const json* schema = FindMember(media.value(), "schema")) {
                    param["schema"] = swaggerSchema(*schema);
                    break;
                }
            }
        }
        out["consumes"] = std::move(consumes);
        // Added after the loop over parameters and at most once per operation, which fits the 2.0
        // rule of one body parameter.
        params.push_back(std::move(param));
    }
    // An operation that takes nothing, such as getHealth, gets no parameters member instead of an
    // empty list.
    if (!params.empty()) {
        out["parameters"] = std::move(params);
    }
    // One list for the whole operation. getHealth answers 200 with text/plain and 500 with
    // application/json; codes are visited in key order, so the list becomes ["text/plain",
    // "application/json"].
    json produces = json::array();
    // Set before the lookup so that the member is present as an object even when the operation
    // lists no responses.
    out["responses"] = json::object();
    if (const json* responses = FindMember(op, "responses")) {
        for (const auto& code : responses->items()) {
            // Error answers such as Unauthorized are references in most operations. Resolving them
            // yields the description, schema and example; the schema reference inside is still in
            // its 3.1 form, and swaggerResponse rewrites it.
            auto response = resolve(doc, code.value());
            if (!response) {
                return response.error();
            }
            out["responses"][code.key()] = swaggerResponse(*response, produces);
        }
    }
    // Moved only after the loop, when the last response has added its media types.
    out["produces"] = std::move(produces);
    return out;
}

}  // namespace

// The values behind both forms. The template's placeholders use only Title, Description and
// Version; Host, BasePath and Schemes reach the output through ToSwagger2 alone. The delimiters
// can share a text with JSON because "{{" cannot occur there outside a string: an object's opening
// brace is followed by a quoted name, white space or its closing brace.
const DocInfo APIDoc = {
    .Version = "1.0.0",
    .Host = "localhost:8082",
    .BasePath = "/",
    .Schemes = {},
    .Title = "Trevask Execution Service API",
    .Description = "API for managing MCP server instance lifecycle and execution",
    .Template = std::string(kDocTemplate),
    .LeftDelim = "{{",
    .RightDelim = "}}",
};

Result<json> ToSwagger2(const json& openapi, const DocInfo& info) {
    // Each pair becomes a member of one object. The three empty objects are spelled out so that a
    // section missing from the source appears as {} and not as null.
    json out = {{"swagger", "2.0"},
                {"host", info.Host},
                {"basePath", info.BasePath},
                {"schemes", info.Schemes},
                {"paths", json::object()},
                {"definitions", json::object()},
                {"securityDefinitions", json::object()}};
    // These sections have the same shape in both versions and are copied whole. The security entry
    // refers to its scheme by name, so the keys under securityDefinitions must stay those of the
    // source.
    for (std::string_view key : {"info", "tags", "security"}) {
        if (const json* value = FindMember(openapi, key)) {
            out[std::string(key)] = *value;
        }
    }
    if (const json* paths = FindMember(openapi, "paths")) {
        for (const auto& path : paths->items()) {
            // Every member of a path is taken for an HTTP method. The template must therefore keep
            // parameters, summaries and the like inside the operations and not directly under the
            // path.
            for (const auto& method : path.value().items()) {
                auto op = swaggerOperation(openapi, method.value());
                if (!op) {
                    // The helpers do not know which operation they work on, so its place is added
                    // here, for instance "get /v1/instances/{id}".
                    return Wrap(fmt::format("{} {}", method.key(), path.key()), op.error());
                }
                // operator[] creates the path's object with its first method; a later one, such as
                // post after get on /v1/instances, joins it.
                out["paths"][path.key()][method.key()] = std::move(*op);
            }
        }
    }
    const json* components = FindMember(openapi, "components");
    // Without components there are no schemas or schemes to convert, and their two sections stay
    // empty. References from the paths into components would already have failed in resolve,
    // except those to schemas, which are not looked up.
    if (components == nullptr) {
        return out;
    }
    if (const json* schemas = FindMember(*components, "schemas")) {
        for (const auto& schema : schemas->items()) {
            // The name is kept as the key because swaggerSchema points its rewritten references at
            // "#/definitions/" plus that same name.
            out["definitions"][schema.key()] = swaggerSchema(schema.value());
        }
    }
    if (const json* schemes = FindMember(*components, "securitySchemes")) {
        for (const auto& scheme : schemes->items()) {
            const json* type = FindMember(scheme.value(), "type");
            const json* kind = FindMember(scheme.value(), "scheme");
            // The null tests stand before the comparisons so that a missing member is never
            // dereferenced. A scheme of another kind is an error and is not left out, since
            // operations could still name it in their security lists.
            if (type == nullptr || *type != "http" || kind == nullptr || *kind != "bearer") {
                return Errorf("security scheme \"{}\": only HTTP bearer has a 2.0 form",
                              scheme.key());
            }
            // 2.0 knows no bearer scheme: the token goes in the header as "Bearer <token>".
            json header = {{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}};
            // Only the description is carried over; bearerFormat has no place in an apiKey
            // definition. The text matters here because it tells the reader to put "Bearer" before
            // the token.
            if (const json* description = FindMember(scheme.value(), "description")) {
                header["description"] = *description;
            }
            // Stored under the source's own key, bearerAuth, which the copied security lists refer
            // to.
            out["securityDefinitions"][scheme.key()] = std::move(header);
        }
    }
    return out;
}

// Fills the template in one pass from left to right: plain text is copied up to the next
// LeftDelim, the action between the delimiters is replaced by its value, and the scan goes on
// after RightDelim. An action that is unknown or not closed gives an error and no text. The result
// is not checked to be JSON; ReadSwagger2 does that for its own use.
Result<std::string> DocInfo::ReadDoc() const {
    // Maps an action's field name, leading dot included, to the member that holds its text.
    // Pointers avoid a copy and let null mean that there is no such field.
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
        // Schemes is a list and not text, so ".Schemes" ends here as well; the marshal action
        // handles it.
        return nullptr;
    };
    std::string out;
    // Only a first guess to save reallocations; the text may still grow when values are longer
    // than their placeholders.
    out.reserve(Template.size());
    size_t pos = 0;
    for (;;) {
        size_t open = Template.find(LeftDelim, pos);
        if (open == std::string::npos) {
            // No further action: the rest of the template from pos on is copied, and this is the
            // only successful way out of the loop.
            out.append(Template, pos);
            return out;
        }
        // The search starts behind the opening delimiter. A "}}" in plain text, common where JSON
        // objects close, is thus never taken for the end of an action.
        size_t close = Template.find(RightDelim, open + LeftDelim.size());
        if (close == std::string::npos) {
            return Error::New("template: unclosed action");
        }
        // Copies the text before the action, from pos up to but not including the opening
        // delimiter.
        out.append(Template, pos, open - pos);
        // A view into Template, which does not change during the loop. For "{{escape .Title}}" at
        // offset 0, close is 15 and the length is 15 - 0 - 2 = 13, which is "escape .Title".
        std::string_view action(Template.data() + open + LeftDelim.size(),
                                close - open - LeftDelim.size());
        // Blanks next to the delimiters do not count, so "{{ .Title }}" equals "{{.Title}}". Only
        // spaces are removed: a tab or line break would make the action unknown.
        while (!action.empty() && action.front() == ' ') {
            action.remove_prefix(1);
        }
        while (!action.empty() && action.back() == ' ') {
            action.remove_suffix(1);
        }
        if (action == "marshal .Schemes") {
            // Written as a complete JSON value with its own brackets, so a placeholder for it must
            // stand without quotes around it.
            out += nlohmann::json(Schemes).dump();
        } else if (action.starts_with("escape ") && field(action.substr(7)) != nullptr) {
            // "escape " has 7 characters, so substr(7) leaves the field name, and the prefix test
            // guarantees that the view is long enough. An unknown name after it fails the
            // condition and ends in the error below.
            out += escapeJSON(*field(action.substr(7)));
        } else if (const std::string* value = field(action)) {
            // The bare field goes in exactly as it is. Inside a JSON string a quote or backslash
            // in the value would break the document, which is what the escape form is for.
            out += *value;
        } else {
            // A misspelt action fails the whole document instead of leaving the placeholder or a
            // gap in the text.
            return Error::New(fmt::format("template: unknown action \"{}\"", action));
        }
        // Continues behind the closing delimiter in Template, not in out. Inserted values are
        // never scanned, so a title that contained "{{" would appear as it is.
        pos = close + RightDelim.size();
    }
}

// Derives the 2.0 text from the filled-in 3.1 text, so the two forms cannot drift apart. Each call
// repeats all the steps: fill, parse, convert and write.
Result<std::string> DocInfo::ReadSwagger2() const {
    auto text = ReadDoc();
    if (!text) {
        return text.error();
    }
    auto doc = ParseJSON(*text);
    if (!doc) {
        // Comes up when the template is malformed or an inserted value broke its syntax. The added
        // text tells this apart from a failed conversion, where the document did parse.
        return Wrap("the API document is not JSON", doc.error());
    }
    // Passes this object along as well, because host, base path and schemes are not in the parsed
    // document.
    auto swagger = ToSwagger2(*doc, *this);
    if (!swagger) {
        return Wrap("the API document has no Swagger 2.0 form", swagger.error());
    }
    return swagger->dump();
}

// Picks the form by the name it is served under, always from APIDoc. The first yields the filled
// template as it stands, line breaks included; the second yields compact JSON on one line.
Result<std::string> ReadDoc(std::string_view name) {
    if (name == kOpenAPIName) {
        return APIDoc.ReadDoc();
    }
    if (name == kSwaggerName) {
        return APIDoc.ReadSwagger2();
    }
    // Any other name is an error that repeats it, so a caller can tell an unknown document from an
    // empty one.
    return Error::New(fmt::format("no API document is served as \"{}\"", name));
}

}  // namespace trevask::execution::docs
