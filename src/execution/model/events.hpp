#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "common/core/time.hpp"
#include "common/vault/secret_template.hpp"

namespace trevask::execution::model {

// The platform's server events. Each travels as the JSON object {"server": event}.
inline constexpr std::string_view kTopicServerUpdated = "registry.server.updated";
inline constexpr std::string_view kTopicServerDeleted = "registry.server.deleted";
inline constexpr std::string_view kTopicServerStarted = "execution.server.started";
inline constexpr std::string_view kTopicServerStopped = "execution.server.stopped";

// The registry's announcement that a server was changed, approved, or flagged for redeploy.
struct ServerUpdatedEvent {
    std::string ServerID;
    std::string ServerName;
    std::string Description;
    std::string ProtocolVersion;
    std::string VersionID;
    std::string Version;
    std::string RegistryURL;
    std::string Changelog;
    std::optional<std::vector<std::string>> Groups;
    bool IsTrevaskInstance = false;
    std::string RemoteURL;
    bool RequiresSecrets = false;
    std::string SecretsRequiredFor;
    nlohmann::json Config;  // an object, or null
    Time UpdatedAt;
    std::string ApprovedBy;
    Time ApprovedAt;
    std::string CreatedBy;
    bool Redeploy = false;
    std::optional<std::vector<std::string>> Adapters;
    std::shared_ptr<const vault::SecretTemplate> SecretTemplate;
};

// The registry's announcement that a server was deleted.
struct ServerDeletedEvent {
    std::string ServerID;
    std::string ServerName;
    std::string VersionID;
    std::string Version;
    std::string DeletedAt;  // text, as the registry writes it
    std::string Reason;
};

// This service's announcement that a server has become available at the listed endpoints.
struct ServerStartedEvent {
    std::string ID;
    std::string Name;
    bool IsAvailable = true;
    Time LastHeartbeat;
    std::optional<std::vector<std::string>> Groups;
    std::vector<std::string> EndpointURLs;
    bool RequiresSecrets = false;
    std::string SecretsRequiredFor;
    bool IsTrevaskInstance = false;
    std::shared_ptr<const vault::SecretTemplate> SecretTemplate;
    std::optional<bool> HasRequiredSecrets;
    std::optional<bool> Enabled;
    std::optional<std::vector<std::string>> Adapters;  // always written, null when absent
    std::vector<std::string> ConfiguredAdapters;
};

// This service's announcement that a server (or one of its instances) has stopped.
struct ServerStopEvent {
    std::string ID;
    std::string Name;
    Time StoppedAt;
};

// {"server": event} in the platform's member order.
nlohmann::ordered_json WrapServerStarted(const ServerStartedEvent& event);
nlohmann::ordered_json WrapServerStopped(const ServerStopEvent& event);

// Decodes {"server": event}. A missing "server" member gives an empty event; unknown members are
// ignored; text that is not a JSON object, or a member of the wrong type, fails.
Result<ServerUpdatedEvent> DecodeServerUpdated(std::string_view payload);
Result<ServerDeletedEvent> DecodeServerDeleted(std::string_view payload);

}  // namespace trevask::execution::model
