#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json_writer.hpp"
#include "common/core/result.hpp"
#include "common/core/time.hpp"
#include "common/vault/secret_template.hpp"

// The records that describe MCP server instances: the request to start one, the instance
// itself, and the container manager's view of one Nomad job. Plain values; nothing keeps them
// beyond the operation that made them, since Nomad's job list is the only record of which
// instances exist.
namespace trevask::execution::model {

// Instance status (MCPInstance::Status). Statuses read back from Nomad pass through unchanged.
inline constexpr std::string_view kStatusProvisioning = "provisioning";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusFailed = "failed";

// Health status (MCPInstance::HealthStatus).
inline constexpr std::string_view kHealthUnknown = "unknown";
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthStarting = "starting";
inline constexpr std::string_view kHealthUnhealthy = "unhealthy";

// A list that tells "never set" (written as null) from empty (written as []).
using StringList = std::optional<std::vector<std::string>>;

// The request to start an instance, from the REST API or built from a registry event.
struct ProvisionRequest {
    std::string ServerID;
    std::string ServerName;
    nlohmann::json Config;  // an object, or null when never set; "identifier" names the image
    StringList Groups;
    std::string Description;
    bool IsTrevaskInstance = false;
    std::string RemoteURL;
    bool RequiresSecrets = false;
    std::string SecretsRequiredFor;
    StringList Adapters;
    std::shared_ptr<const vault::SecretTemplate> SecretTemplate;
};

// One running or starting instance of an MCP server.
struct MCPInstance {
    std::string ID;
    std::string ServerID;
    std::string ServerName;
    std::string Status;
    std::optional<Time> StartedAt;
    std::string EndpointURL;  // scheme, host and port, no path
    nlohmann::json Config;    // an object, or null when never set
    std::string JobID;
    Time LastHealthCheck;
    std::string HealthStatus;
    StringList Groups;
    std::string Description;
    bool RequiresSecrets = false;
    std::string SecretsRequiredFor;
    Time StoppedAt;  // set by no operation; always the zero time
    bool IsTrevaskInstance = false;
    StringList Adapters;
    std::shared_ptr<const vault::SecretTemplate> SecretTemplate;
    // A hosted instance's image: as the request named it, what the job runs once the image
    // policy checked it (pinned "<name>@sha256:..." or as given) and the digest checked. Not
    // part of the JSON form: the job's meta records "image" and "image_digest", and the inspect
    // answer shows them.
    std::string Image;
    std::string RunImage;
    std::string ImageDigest;
    // A hosted instance's secrets while Vault injection is on: the HCL of the task's Vault
    // integration, placed at {{.SecretBlocks}}, and the list of {"name", "method", "target",
    // "found"} that the job's meta records as "secrets" and the inspect answer shows (null when
    // the job records none). Names and targets only, never a value; not part of the JSON form.
    std::string SecretBlocks;
    nlohmann::ordered_json Secrets;
};

// The container manager's summary of one Nomad job.
struct ContainerInfo {
    std::string ID;  // the Nomad job ID
    std::string Name;
    std::string Image;
    std::string Status;
    std::optional<std::map<std::string, std::string>> Labels;  // filled by nothing: null
    Time CreatedAt;
    std::string ServerName;   // filled only by the per-server query
    std::string EndpointURL;  // filled only by the per-server query, for a job that answers
    // Why a job of the per-server query has no endpoint (it does not answer its health check,
    // or its allocation is gone); not part of the JSON form.
    std::string EndpointError;
};

// The status of one Nomad job.
struct ContainerStatus {
    std::string ID;
    std::string Status;
    Time CreatedAt;
    std::optional<Time> StartedAt;
    std::optional<Time> ExitedAt;
    std::optional<int> ExitCode;
    std::string IPAddress;
    int Port = 0;
    // The job's meta, completed by the meta of its MCP server service for keys the job leaves
    // out; read by the rules, never written in an answer.
    std::map<std::string, std::string> Meta;
};

// A fresh instance for a request: a new 8-character ID, the request's fields, its remote URL
// as endpoint, status "provisioning", health "unknown", last health check now (UTC).
MCPInstance NewMCPInstanceFromRequest(const ProvisionRequest& req,
                                      const Clock& clock = SystemClock());

// "running" -> "healthy", "pending" -> "starting", "dead" and "failed" -> "unhealthy",
// anything else -> "unknown"; compared exactly.
std::string mapContainerStatusToHealthStatus(std::string_view container_status);

// JSON in the platform's form: members in declaration order, times as RFC 3339 text (the zero
// time as "0001-01-01T00:00:00Z"), lists and maps never set as null, empty optional members
// left out.
void to_json(nlohmann::ordered_json& out, const ProvisionRequest& in);
void to_json(nlohmann::ordered_json& out, const MCPInstance& in);
void to_json(nlohmann::ordered_json& out, const ContainerInfo& in);
void to_json(nlohmann::ordered_json& out, const ContainerStatus& in);
// The same text as JSONText of the instance's to_json, written straight into a listing.
void WriteJSON(JSONWriter& out, const MCPInstance& in);

// Decoders: absent and null members stay at their zero value, unknown members are ignored, and
// a member of the wrong type or a malformed time fails with a message naming the member.
Result<ProvisionRequest> DecodeProvisionRequest(const nlohmann::json& doc);
Result<MCPInstance> DecodeMCPInstance(const nlohmann::json& doc);

}  // namespace trevask::execution::model
