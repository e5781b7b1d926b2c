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

void from_json(const nlohmann::json& in, SecretInjection& out) {
    ReadMember(in, "method", out.Method);
    ReadMember(in, "header_name", out.HeaderName);
    ReadMember(in, "format", out.Format);
    ReadMember(in, "env_name", out.EnvName);
    ReadMember(in, "query_param", out.QueryParam);
}

void from_json(const nlohmann::json& in, SecretSpec& out) {
    ReadMember(in, "name", out.Name);
    ReadMember(in, "type", out.Type);
    ReadMember(in, "required", out.Required);
    ReadMember(in, "adapter", out.Adapter);
    ReadMember(in, "injection", out.Injection);
}

void from_json(const nlohmann::json& in, SecretTemplate& out) {
    ReadMember(in, "server_id", out.ServerID);
    ReadMember(in, "name", out.Name);
    ReadMember(in, "description", out.Description);
    ReadMember(in, "secrets", out.Secrets);
}

}  // namespace trevask::vault
