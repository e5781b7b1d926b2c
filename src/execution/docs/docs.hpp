#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace trevask::execution::docs {

// The description of the API document: the values put into its template and the template itself
// (OpenAPI 3.1 JSON with placeholders between LeftDelim and RightDelim). The Swagger 2.0 form
// for older clients is derived from the rendered document, so the two always describe the same
// API.
struct DocInfo {
    std::string Version;
    std::string Host;                  // the 2.0 form's host
    std::string BasePath;              // the 2.0 form's basePath
    std::vector<std::string> Schemes;  // the 2.0 form's schemes
    std::string Title;
    std::string Description;
    std::string Template;
    std::string LeftDelim;
    std::string RightDelim;

    // The OpenAPI 3.1 document with the placeholders filled: "{{.Version}}", "{{.Host}}",
    // "{{.BasePath}}", "{{.Title}}", "{{.Description}}" as they are, "{{escape .Name}}" escaped
    // for a JSON string, "{{marshal .Schemes}}" as a JSON array. Fails on any other placeholder.
    Result<std::string> ReadDoc() const;
    // The Swagger 2.0 form of ReadDoc(); fails when the document cannot be rendered or holds a
    // construct that 2.0 cannot express.
    Result<std::string> ReadSwagger2() const;
};

// The execution service's API document.
extern const DocInfo APIDoc;

// The names the documents are served under: the OpenAPI 3.1 document and its Swagger 2.0 form.
inline constexpr std::string_view kOpenAPIName = "openapi";
inline constexpr std::string_view kSwaggerName = "swagger";

// APIDoc rendered as the document of that name; fails for any other name.
Result<std::string> ReadDoc(std::string_view name = kSwaggerName);

// The Swagger 2.0 form of an OpenAPI 3.1 document: host, basePath and schemes from info,
// parameters and responses with their references resolved, request bodies as body parameters,
// schemas under definitions, the bearer scheme as an Authorization header. Fails on a reference
// that names nothing and on a security scheme other than HTTP bearer.
Result<nlohmann::json> ToSwagger2(const nlohmann::json& openapi, const DocInfo& info);

}  // namespace trevask::execution::docs
