/*
 * Creates instance records from provision requests and converts the execution service's records to
 * and from JSON. The put helpers hold the rules for leaving members out, and the to_json overloads
 * apply them in the order the members appear in the output. MCPInstance has a second writer,
 * WriteJSON, which streams the same object and has to be kept in step with its to_json. Decoding
 * runs through one template that checks for an object, fills a default record and turns any
 * recorded type error into a failed Result.
 */
#include "execution/model/types.hpp"

#include "common/core/json.hpp"
#include "common/core/short_uid.hpp"

namespace trevask::execution::model {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Leaves the member out when the text is empty, so a reader can't tell an empty value from an
// absent one. Members that must always appear are assigned directly instead.
void putText(ordered_json& out, const char* key, const std::string& value) {
    if (!value.empty()) {
        out[key] = value;
    }
}

void putTime(ordered_json& out, const char* key, const std::optional<Time>& t) {
    if (t) {
        out[key] = t->FormatRFC3339Nano();
    }
}

// Keeps unset and empty apart: an unset list becomes null, an empty one [].
ordered_json listJSON(const StringList& list) {
    return list ? ordered_json(*list) : ordered_json(nullptr);
}

void putConfig(ordered_json& out, const json& config) {
    // A null config, an empty object or a value of another type produces no "config" member.
    if (config.is_object() && !config.empty()) {
        // Through text, to keep the config's members in the order the JSON library sorted them
        // into; text the library wrote parses back.
        if (auto ordered = ParseOrderedJSON(JSONText(config))) {
            out["config"] = std::move(*ordered);
        }
    }
}

void putSecretTemplate(ordered_json& out,
                       const std::shared_ptr<const vault::SecretTemplate>& secret_template) {
    if (secret_template != nullptr) {
        out["secret_template"] = *secret_template;
    }
}

// --- decoding ---

template <class T, class F>
Result<T> decode(const json& doc, std::string_view what, F fill) {
    // Refuses other JSON types before a reader is built, with a message such as "cannot decode
    // instance: expected an object, got array".
    if (!doc.is_object()) {
        return Errorf("cannot decode {}: expected an object, got {}", what, doc.type_name());
    }
    T out;
    JSONReader in(doc);
    // fill has no return value: the reader remembers what went wrong, and Finish below turns that
    // into the error. Calling Finish first would miss those failures.
    fill(in, out);
    return in.Finish(fmt::format("cannot decode {}", what), std::move(out));
}

// Goes through an optional because the record shares a const template. When nothing was read, out
// keeps its value, which is null in a freshly decoded record.
void readSecretTemplate(JSONReader& in, std::shared_ptr<const vault::SecretTemplate>& out) {
    std::optional<vault::SecretTemplate> secret_template;
    in.Read("secret_template", secret_template);
    if (secret_template) {
        out = std::make_shared<const vault::SecretTemplate>(std::move(*secret_template));
    }
}

}  // namespace

// Copies the request into a record for an instance that doesn't run yet. JobID, StartedAt and
// StoppedAt are not set here and keep their defaults.
MCPInstance NewMCPInstanceFromRequest(const ProvisionRequest& req, const Clock& clock) {
    MCPInstance inst;
    // Drawn anew on each call rather than derived from the server, so two instances of one server
    // don't share an ID by construction.
    inst.ID = ShortUID(5);
    inst.ServerID = req.ServerID;
    inst.ServerName = req.ServerName;
    inst.Config = req.Config;
    inst.Groups = req.Groups;
    inst.Description = req.Description;
    inst.IsTrevaskInstance = req.IsTrevaskInstance;
    inst.RequiresSecrets = req.RequiresSecrets;
    inst.SecretsRequiredFor = req.SecretsRequiredFor;
    inst.Adapters = req.Adapters;
    inst.SecretTemplate = req.SecretTemplate;
    // A remote server's address serves as the endpoint from the start. Without one the field is
    // empty, and to_json leaves endpoint_url out.
    inst.EndpointURL = req.RemoteURL;
    inst.Status = kStatusProvisioning;
    inst.HealthStatus = kHealthUnknown;
    // No check has run at this point: the time is that of creation, and the unknown health status
    // beside it shows that there is no outcome yet.
    inst.LastHealthCheck = clock.Now().UTC();
    return inst;
}

// Matches exact, lower-case words. Anything else, such as "exited", "Running" or an empty text,
// maps to unknown rather than unhealthy.
std::string mapContainerStatusToHealthStatus(std::string_view container_status) {
    if (container_status == "running") {
        return std::string(kHealthHealthy);
    }
    if (container_status == "pending") {
        return std::string(kHealthStarting);
    }
    if (container_status == "dead" || container_status == "failed") {
        return std::string(kHealthUnhealthy);
    }
    return std::string(kHealthUnknown);
}

// An empty Groups list is left out here and so comes back unset after decoding, whereas Adapters
// is always written and keeps the difference between null and []. remote_url appears even when it
// is empty.
void to_json(ordered_json& out, const ProvisionRequest& in) {
    out = ordered_json::object();
    out["server_id"] = in.ServerID;
    out["server_name"] = in.ServerName;
    putConfig(out, in.Config);
    if (in.Groups && !in.Groups->empty()) {
        out["groups"] = *in.Groups;
    }
    putText(out, "description", in.Description);
    if (in.IsTrevaskInstance) {
        out["is_trevask_instance"] = true;
    }
    out["remote_url"] = in.RemoteURL;
    out["requires_secrets"] = in.RequiresSecrets;
    putText(out, "secrets_required_for", in.SecretsRequiredFor);
    out["adapters"] = listJSON(in.Adapters);
    putSecretTemplate(out, in.SecretTemplate);
}

// Differs from the request's form: groups and description are always written, groups as null when
// unset. Any change to a member, its order or its condition belongs in WriteJSON too.
void to_json(ordered_json& out, const MCPInstance& in) {
    out = ordered_json::object();
    out["id"] = in.ID;
    out["server_id"] = in.ServerID;
    out["server_name"] = in.ServerName;
    out["status"] = in.Status;
    putTime(out, "started_at", in.StartedAt);
    putText(out, "endpoint_url", in.EndpointURL);
    putConfig(out, in.Config);
    putText(out, "job_id", in.JobID);
    out["last_health_check"] = in.LastHealthCheck.FormatRFC3339Nano();
    out["health_status"] = in.HealthStatus;
    out["groups"] = listJSON(in.Groups);
    out["description"] = in.Description;
    out["requires_secrets"] = in.RequiresSecrets;
    putText(out, "secrets_required_for", in.SecretsRequiredFor);
    // Written for running instances as well, with whatever time the field holds, unlike
    // started_at, which is left out until it is set.
    out["stopped_at"] = in.StoppedAt.FormatRFC3339Nano();
    out["is_trevask_instance"] = in.IsTrevaskInstance;
    out["adapters"] = listJSON(in.Adapters);
    putSecretTemplate(out, in.SecretTemplate);
}

// Writes the members straight to the output instead of building a JSON tree first. Its two lambdas
// mirror putText and listJSON, so the conditions for leaving a member out match those of to_json.
void WriteJSON(JSONWriter& out, const MCPInstance& in) {
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            out.Key(key).String(value);
        }
    };
    // The key is written before the test, because an unset list still needs its member with the
    // value null.
    auto list = [&](const char* key, const StringList& values) {
        out.Key(key);
        if (!values) {
            out.Null();
            return;
        }
        out.BeginArray();
        for (const std::string& value : *values) {
            out.String(value);
        }
        out.EndArray();
    };
    out.BeginObject();
    out.Key("id").String(in.ID);
    out.Key("server_id").String(in.ServerID);
    out.Key("server_name").String(in.ServerName);
    out.Key("status").String(in.Status);
    if (in.StartedAt) {
        out.Key("started_at").Timestamp(*in.StartedAt);
    }
    text("endpoint_url", in.EndpointURL);
    // A json object's members are already in the order to_json's round trip through text keeps.
    if (in.Config.is_object() && !in.Config.empty()) {
        out.Key("config").Value(in.Config);
    }
    text("job_id", in.JobID);
    out.Key("last_health_check").Timestamp(in.LastHealthCheck);
    out.Key("health_status").String(in.HealthStatus);
    list("groups", in.Groups);
    out.Key("description").String(in.Description);
    out.Key("requires_secrets").Bool(in.RequiresSecrets);
    text("secrets_required_for", in.SecretsRequiredFor);
    out.Key("stopped_at").Timestamp(in.StoppedAt);
    out.Key("is_trevask_instance").Bool(in.IsTrevaskInstance);
    list("adapters", in.Adapters);
    if (in.SecretTemplate != nullptr) {
        // Converted through ordered_json, as the assignment in to_json does, so both writers give
        // the template the same member order.
        out.Key("secret_template").Value(ordered_json(*in.SecretTemplate));
    }
    out.EndObject();
}

void to_json(ordered_json& out, const ContainerInfo& in) {
    out = ordered_json::object();
    putText(out, "id", in.ID);
    putText(out, "name", in.Name);
    putText(out, "image", in.Image);
    putText(out, "status", in.Status);
    // Both branches must be ordered_json for the conditional to have one type. Unset labels give
    // null, an empty set {}.
    out["labels"] = in.Labels ? ordered_json(*in.Labels) : ordered_json(nullptr);
    out["created_at"] = in.CreatedAt.FormatRFC3339Nano();
    putText(out, "server_name", in.ServerName);
    putText(out, "endpoint_url", in.EndpointURL);
}

void to_json(ordered_json& out, const ContainerStatus& in) {
    out = ordered_json::object();
    out["id"] = in.ID;
    out["status"] = in.Status;
    out["created_at"] = in.CreatedAt.FormatRFC3339Nano();
    putTime(out, "started_at", in.StartedAt);
    putTime(out, "exited_at", in.ExitedAt);
    // Tests for presence, not value, so a clean exit appears as "exit_code": 0 and a container
    // without an exit code has no such member. The port differs: 0 stands for none and is left
    // out.
    if (in.ExitCode) {
        out["exit_code"] = *in.ExitCode;
    }
    putText(out, "ip_address", in.IPAddress);
    if (in.Port != 0) {
        out["port"] = in.Port;
    }
}

// Reads the keys that the request's to_json writes. A member left out there, such as an empty
// description, keeps its default here and so comes back the same.
Result<ProvisionRequest> DecodeProvisionRequest(const json& doc) {
    return decode<ProvisionRequest>(doc, "provision request",
                                    [](JSONReader& in, ProvisionRequest& out) {
                                        in.Read("server_id", out.ServerID);
                                        in.Read("server_name", out.ServerName);
                                        in.Read("config", out.Config);
                                        in.Read("groups", out.Groups);
                                        in.Read("description", out.Description);
                                        in.Read("is_trevask_instance", out.IsTrevaskInstance);
                                        in.Read("remote_url", out.RemoteURL);
                                        in.Read("requires_secrets", out.RequiresSecrets);
                                        in.Read("secrets_required_for", out.SecretsRequiredFor);
                                        in.Read("adapters", out.Adapters);
                                        readSecretTemplate(in, out.SecretTemplate);
                                    });
}

// Counterpart of the instance's to_json. Status and HealthStatus are taken as plain text and not
// compared with the known values, so code that branches on them has to expect others.
Result<MCPInstance> DecodeMCPInstance(const json& doc) {
    return decode<MCPInstance>(doc, "instance", [](JSONReader& in, MCPInstance& out) {
        in.Read("id", out.ID);
        in.Read("server_id", out.ServerID);
        in.Read("server_name", out.ServerName);
        in.Read("status", out.Status);
        in.Read("started_at", out.StartedAt);
        in.Read("endpoint_url", out.EndpointURL);
        in.Read("config", out.Config);
        in.Read("job_id", out.JobID);
        in.Read("last_health_check", out.LastHealthCheck);
        in.Read("health_status", out.HealthStatus);
        in.Read("groups", out.Groups);
        in.Read("description", out.Description);
        in.Read("requires_secrets", out.RequiresSecrets);
        in.Read("secrets_required_for", out.SecretsRequiredFor);
        in.Read("stopped_at", out.StoppedAt);
        in.Read("is_trevask_instance", out.IsTrevaskInstance);
        in.Read("adapters", out.Adapters);
        readSecretTemplate(in, out.SecretTemplate);
    });
}

}  // namespace trevask::execution::model
