#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace trevask::execution::docs {

// The description of an API document: the values put into its template and the template itself
// (Swagger 2.0 JSON with placeholders between LeftDelim and RightDelim).
struct DocInfo {
    std::string Version;
    std::string Host;
    std::string BasePath;
    std::vector<std::string> Schemes;
    std::string Title;
    std::string Description;
    std::string InfoInstanceName;
    std::string SwaggerTemplate;
    std::string LeftDelim;
    std::string RightDelim;

    // The document with the placeholders filled: "{{.Version}}", "{{.Host}}", "{{.BasePath}}",
    // "{{.Title}}", "{{.Description}}" as they are, "{{escape .Name}}" escaped for a JSON
    // string, "{{marshal .Schemes}}" as a JSON array. Fails on any other placeholder.
    Result<std::string> ReadDoc() const;
};

// The execution service's API document, registered under the name "swagger".
extern const DocInfo SwaggerInfo;

// The document registered under name, rendered; fails when there is none or it cannot be
// rendered.
Result<std::string> ReadDoc(std::string_view name = "swagger");

}  // namespace trevask::execution::docs
