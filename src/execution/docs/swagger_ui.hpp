#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/http/router.hpp"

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
    std::string URL = "doc.json";  // where the page reads the document, relative to itself
    bool DeepLinking = true;
    std::string DocExpansion = "list";
    int DefaultModelsExpandDepth = 1;
    std::string InstanceName = "swagger";  // the registered document served as doc.json
};

// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

// Serves GET <prefix>/*any: "index.html" (the browser page), "doc.json" (the API document;
// 500 when it cannot be rendered) and the embedded files; "/" redirects to index.html and every
// other name is answered 404 "404 page not found". Never blocks.
http::Handler SwaggerHandler(SwaggerConfig config = {});

}  // namespace trevask::execution::docs
