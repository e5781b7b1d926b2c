#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/core/json.hpp"

namespace trevask::vault {

// How a secret reaches an MCP server: a header, an environment variable or a query parameter.
struct SecretInjection {
    std::string Method;  // always written, also when empty
    std::string HeaderName;
    std::string Format;
    std::string EnvName;
    std::string QueryParam;
};

// One secret an MCP server needs.
struct SecretSpec {
    std::string Name;
    std::string Type;
    bool Required = false;
    std::string Adapter;
    SecretInjection Injection;  // always written, also when all its fields are empty
};

// The secrets an MCP server needs. The execution service carries it from the registry's events
// into its own and never interprets it.
struct SecretTemplate {
    std::string ServerID;
    std::string Name;
    std::string Description;
    std::vector<SecretSpec> Secrets;
};

// JSON in the platform's form: members in declaration order, empty ones left out except
// "injection" and its "method". Reading (JSONReader) leaves absent and null members at their
// zero value; a member of the wrong type fails the read.
void to_json(nlohmann::ordered_json& out, const SecretInjection& in);
void to_json(nlohmann::ordered_json& out, const SecretSpec& in);
void to_json(nlohmann::ordered_json& out, const SecretTemplate& in);
void ReadJSON(JSONReader& in, SecretInjection& out);
void ReadJSON(JSONReader& in, SecretSpec& out);
void ReadJSON(JSONReader& in, SecretTemplate& out);

}  // namespace trevask::vault
