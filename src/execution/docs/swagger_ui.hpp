#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/http/router.hpp"
#include "execution/docs/docs.hpp"

namespace trevask::execution::docs {

// A file of the Swagger UI browser, embedded into the binary at build time.
struct EmbeddedFile {
    std::string_view name;  // "swagger-ui.css"
    std::string_view data;
};

// The browser's static files: style sheets, scripts, source maps, two icons and the OAuth
// redirect page, from the pinned swagger-ui-dist package.
std::span<const EmbeddedFile> SwaggerUIFiles();

struct SwaggerConfig {
    // Where the page reads the document it shows, relative to itself: the OpenAPI 3.1 document
    // that the router serves at /openapi.json.
    std::string URL = "../openapi.json";
    bool DeepLinking = true;
    std::string DocExpansion = "list";
    int DefaultModelsExpandDepth = 1;
    std::string InstanceName = std::string(kSwaggerName);  // the document served as doc.json
};

// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

// Serves the API document of that name (see ReadDoc), rendered once when the handler is built;
// 500 when it cannot be rendered. Never blocks.
http::Handler DocumentHandler(std::string_view name);

// Serves GET <prefix>/*any: "index.html" (the browser page), "doc.json" (the Swagger 2.0 form of
// the API document, as DocumentHandler) and the embedded files; "/" redirects to index.html and
// every other name is answered 404 "404 page not found". Never blocks.
http::Handler SwaggerHandler(SwaggerConfig config = {});

}  // namespace trevask::execution::docs
