/*
 * Converts secret templates to ordered JSON and back, with one pair of functions per struct. A
 * template nests its specs and a spec its injection, and assigning a nested value makes the JSON
 * library call the to_json overload for that type. The keys are spelled out in both directions and
 * must stay the same in each.
 */
#include "common/vault/secret_template.hpp"

#include "common/core/json.hpp"

namespace trevask::vault {
namespace {

void putText(nlohmann::ordered_json& out, const char* key, const std::string& value) {
    if (!value.empty()) {
        out[key] = value;
    }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SecretInjection& in) {
    // Starting from an object makes a struct with nothing to write come out as {} rather than
    // null, and drops what out held before.
    out = nlohmann::ordered_json::object();
    out["method"] = in.Method;
    putText(out, "header_name", in.HeaderName);
    putText(out, "format", in.Format);
    putText(out, "env_name", in.EnvName);
    putText(out, "query_param", in.QueryParam);
}

void to_json(nlohmann::ordered_json& out, const SecretSpec& in) {
    out = nlohmann::ordered_json::object();
    putText(out, "name", in.Name);
    putText(out, "type", in.Type);
    // false is left out and reads back as false, the member's default.
    if (in.Required) {
        out["required"] = true;
    }
    putText(out, "adapter", in.Adapter);
    out["injection"] = in.Injection;
}

void to_json(nlohmann::ordered_json& out, const SecretTemplate& in) {
    out = nlohmann::ordered_json::object();
    putText(out, "server_id", in.ServerID);
    putText(out, "name", in.Name);
    putText(out, "description", in.Description);
    if (!in.Secrets.empty()) {
        out["secrets"] = in.Secrets;
    }
}

void ReadJSON(JSONReader& in, SecretInjection& out) {
    in.Read("method", out.Method)
        .Read("header_name", out.HeaderName)
        .Read("format", out.Format)
        .Read("env_name", out.EnvName)
        .Read("query_param", out.QueryParam);
}

void ReadJSON(JSONReader& in, SecretSpec& out) {
    in.Read("name", out.Name)
        .Read("type", out.Type)
        .Read("required", out.Required)
        .Read("adapter", out.Adapter)
        .Read("injection", out.Injection);
}

void ReadJSON(JSONReader& in, SecretTemplate& out) {
    in.Read("server_id", out.ServerID)
        .Read("name", out.Name)
        .Read("description", out.Description)
        .Read("secrets", out.Secrets);
}

}  // namespace trevask::vault
