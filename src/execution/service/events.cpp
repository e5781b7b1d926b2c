/*
 * Turns server events into JSON and back, with each event held under a single "server" member. The
 * two Wrap functions build that wrapper in insertion order, since ordered_json keeps it. The two
 * Decode functions first take the payload apart through serverMember, then fill a typed event. A
 * payload without a server gives an event with its default values, while broken JSON or a server
 * that is not an object comes back as an error.
 */
#include "execution/service/events.hpp"

#include "common/core/json.hpp"

namespace trevask::execution::service {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// The "server" member of the wrapper, or nothing when the wrapper has none.
Result<json> serverMember(std::string_view payload) {
    auto parsed = ParseJSON(payload);
    if (!parsed) {
        return Wrap("invalid JSON payload", parsed.error());
    }
    const json& doc = *parsed;
    // A payload of null counts as a wrapper without a server; the null returned here must be
    // checked by the caller before it reads members.
    if (doc.is_null()) {
        return json();
    }
    if (!doc.is_object()) {
        return Error::New("payload is not a JSON object");
    }
    auto it = doc.find("server");
    if (it == doc.end() || it->is_null()) {
        return json();
    }
    if (!it->is_object()) {
        return Error::New("member \"server\" is not an object");
    }
    // Copied out, as the parsed document ends with this function.
    return *it;
}

}  // namespace

// Members with nothing to say are left out, so a reader must take an absent key as empty, false or
// unknown; is_trevask_instance and adapters are written even then.
ordered_json WrapServerStarted(const ServerStartedEvent& e) {
    ordered_json event;
    event["id"] = e.ID;
    event["name"] = e.Name;
    event["is_available"] = e.IsAvailable;
    event["last_heartbeat"] = e.LastHeartbeat.FormatRFC3339Nano();
    if (e.Groups && !e.Groups->empty()) {
        event["groups"] = *e.Groups;
    }
    if (!e.EndpointURLs.empty()) {
        event["endpoint_urls"] = e.EndpointURLs;
    }
    if (e.RequiresSecrets) {
        event["requires_secrets"] = true;
    }
    if (!e.SecretsRequiredFor.empty()) {
        event["secrets_required_for"] = e.SecretsRequiredFor;
    }
    event["is_trevask_instance"] = e.IsTrevaskInstance;
    if (e.SecretTemplate) {
        event["secret_template"] = *e.SecretTemplate;
    }
    // Set but false is still written, so that a known no differs from an unset value.
    if (e.HasRequiredSecrets) {
        event["has_required_secrets"] = *e.HasRequiredSecrets;
    }
    if (e.Enabled) {
        event["enabled"] = *e.Enabled;
    }
    // Unset adapters become an explicit null, which keeps them apart from a set but empty value.
    // Both branches are spelled as ordered_json because the conditional needs one common type.
    event["adapters"] = e.Adapters ? ordered_json(*e.Adapters) : ordered_json(nullptr);
    if (!e.ConfiguredAdapters.empty()) {
        event["configured_adapters"] = e.ConfiguredAdapters;
    }
    ordered_json wrapper;
    wrapper["server"] = std::move(event);
    return wrapper;
}

ordered_json WrapServerStopped(const ServerStopEvent& e) {
    ordered_json event;
    event["id"] = e.ID;
    event["name"] = e.Name;
    event["stopped_at"] = e.StoppedAt.FormatRFC3339Nano();
    ordered_json wrapper;
    wrapper["server"] = std::move(event);
    return wrapper;
}

Result<ServerUpdatedEvent> DecodeServerUpdated(std::string_view payload) {
    auto server = serverMember(payload);
    if (!server) {
        return server.error();
    }
    ServerUpdatedEvent e;
    if (server->is_null()) {
        return e;
    }
    // A conversion that throws, such as that of a secret template that cannot be read, becomes an
    // error in the catch, and the half-filled event is dropped.
    try {
        const json& s = *server;
        ReadMember(s, "server_id", e.ServerID);
        ReadMember(s, "server_name", e.ServerName);
        ReadMember(s, "description", e.Description);
        ReadMember(s, "protocol_version", e.ProtocolVersion);
        ReadMember(s, "version_id", e.VersionID);
        ReadMember(s, "version", e.Version);
        ReadMember(s, "registry_url", e.RegistryURL);
        ReadMember(s, "changelog", e.Changelog);
        ReadMember(s, "groups", e.Groups);
        ReadMember(s, "is_trevask_instance", e.IsTrevaskInstance);
        ReadMember(s, "remote_url", e.RemoteURL);
        ReadMember(s, "requires_secrets", e.RequiresSecrets);
        ReadMember(s, "secrets_required_for", e.SecretsRequiredFor);
        ReadMember(s, "config", e.Config);
        ReadMember(s, "updated_at", e.UpdatedAt);
        ReadMember(s, "approved_by", e.ApprovedBy);
        ReadMember(s, "approved_at", e.ApprovedAt);
        ReadMember(s, "created_by", e.CreatedBy);
        ReadMember(s, "redeploy", e.Redeploy);
        ReadMember(s, "adapters", e.Adapters);
        // Read by hand as the event holds it through a shared pointer to const; an absent or null
        // template leaves that pointer empty.
        if (auto it = s.find("secret_template"); it != s.end() && !it->is_null()) {
            e.SecretTemplate =
                std::make_shared<const vault::SecretTemplate>(it->get<vault::SecretTemplate>());
        }
    } catch (const std::exception& ex) {
        return Error::New(ex.what());
    }
    return e;
}

Result<ServerDeletedEvent> DecodeServerDeleted(std::string_view payload) {
    auto server = serverMember(payload);
    if (!server) {
        return server.error();
    }
    ServerDeletedEvent e;
    if (server->is_null()) {
        return e;
    }
    try {
        ReadMember(*server, "server_id", e.ServerID);
        ReadMember(*server, "server_name", e.ServerName);
        ReadMember(*server, "version_id", e.VersionID);
        ReadMember(*server, "version", e.Version);
        ReadMember(*server, "deleted_at", e.DeletedAt);
        ReadMember(*server, "reason", e.Reason);
    } catch (const std::exception& ex) {
        return Error::New(ex.what());
    }
    return e;
}

}  // namespace trevask::execution::service
