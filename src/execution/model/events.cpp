/*
 * Translates the server events between their structs and the JSON wrapper they travel in. Outgoing
 * events are built as ordered JSON, where the order of the assignments is the order of the members
 * on the wire. Incoming ones share one template that parses the text, opens the wrapper and lets a
 * per-event lambda copy the members. Failures come back as a Result, so a caller gets either a
 * complete event or an error.
 */
#include "execution/model/events.hpp"

#include "common/core/json.hpp"

namespace trevask::execution::model {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Reads the "server" member of the wrapper with read(JSONReader&, T&). A payload of null, or
// one whose "server" is absent or null, is a record at its zero values.
template <class T, class F>
Result<T> readServer(std::string_view payload, F read) {
    auto parsed = ParseJSON(payload);
    if (!parsed) {
        return Wrap("invalid JSON payload", parsed.error());
    }
    // The struct's default member initialisers supply the zero values, so an early return hands
    // back a well-defined event.
    T event;
    if (parsed->is_null()) {
        return event;
    }
    if (!parsed->is_object()) {
        return Error::New("payload is not a JSON object");
    }
    JSONReader wrapper(*parsed);
    wrapper.Object("server", [&](JSONReader& server) { read(server, event); });
    // Type errors inside the lambda are collected by the reader and surface only here. Without
    // this check a half-filled event would be returned as a success.
    if (Status done = wrapper.Done(); !done) {
        return done.error();
    }
    return event;
}

}  // namespace

// Optional members follow different rules: Groups is left out when unset or empty, while Adapters
// is always written, as null when unset and as [] when empty.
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
    // Written only when true, so a reader has to take a missing member as false;
    // is_trevask_instance below is written either way.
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
    // Tests whether the optional is set, not its value: false is written, and only an unknown
    // answer is left out. Enabled works the same way.
    if (e.HasRequiredSecrets) {
        event["has_required_secrets"] = *e.HasRequiredSecrets;
    }
    if (e.Enabled) {
        event["enabled"] = *e.Enabled;
    }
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
    return readServer<ServerUpdatedEvent>(payload, [](JSONReader& in, ServerUpdatedEvent& e) {
        // Read into a local first because the event holds a pointer to a const template, which
        // can't be filled in place. If the local stays empty, the event's pointer stays null.
        std::optional<vault::SecretTemplate> secret_template;
        in.Read("server_id", e.ServerID)
            .Read("server_name", e.ServerName)
            .Read("description", e.Description)
            .Read("protocol_version", e.ProtocolVersion)
            .Read("version_id", e.VersionID)
            .Read("version", e.Version)
            .Read("registry_url", e.RegistryURL)
            .Read("changelog", e.Changelog)
            .Read("groups", e.Groups)
            .Read("is_trevask_instance", e.IsTrevaskInstance)
            .Read("remote_url", e.RemoteURL)
            .Read("requires_secrets", e.RequiresSecrets)
            .Read("secrets_required_for", e.SecretsRequiredFor)
            .Read("config", e.Config)
            .Read("updated_at", e.UpdatedAt)
            .Read("approved_by", e.ApprovedBy)
            .Read("approved_at", e.ApprovedAt)
            .Read("created_by", e.CreatedBy)
            .Read("redeploy", e.Redeploy)
            .Read("adapters", e.Adapters)
            .Read("secret_template", secret_template);
        if (secret_template) {
            e.SecretTemplate =
                std::make_shared<const vault::SecretTemplate>(std::move(*secret_template));
        }
    });
}

// deleted_at is read as plain text, so a date in an unexpected format doesn't make the event fail.
Result<ServerDeletedEvent> DecodeServerDeleted(std::string_view payload) {
    return readServer<ServerDeletedEvent>(payload, [](JSONReader& in, ServerDeletedEvent& e) {
        in.Read("server_id", e.ServerID)
            .Read("server_name", e.ServerName)
            .Read("version_id", e.VersionID)
            .Read("version", e.Version)
            .Read("deleted_at", e.DeletedAt)
            .Read("reason", e.Reason);
    });
}

}  // namespace trevask::execution::model
