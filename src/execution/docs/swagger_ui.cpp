/*
 * Builds the HTTP handlers that serve a browser page for the API document, the document itself and
 * the static files the page loads. The page is formatted, the document rendered and the files
 * indexed while a handler is being built. The lambda that is returned owns those results, and a
 * request then only selects one of them by name. SwaggerHandler delegates doc.json to a handler
 * made by DocumentHandler, and both take content types from ContentTypeFor.
 */
#include "execution/docs/swagger_ui.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

namespace trevask::execution::docs {
namespace {

// The browser page; its settings are filled in once, when the handler is built.
constexpr std::string_view kIndexTemplate =
    R"html(<!-- HTML for static distribution bundle build -->
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html {{ box-sizing: border-box; overflow-y: scroll; }}
    *, *:before, *:after {{ box-sizing: inherit; }}
    body {{ margin: 0; background: #fafafa; }}
  </style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function() {{
  const here = window.location.pathname.replace(/[^/]*$/, "");
  window.ui = SwaggerUIBundle({{
    url: {url},
    dom_id: "#swagger-ui",
    deepLinking: {deep_linking},
    docExpansion: {doc_expansion},
    defaultModelsExpandDepth: {models_depth},
    oauth2RedirectUrl: window.location.origin + here + "oauth2-redirect.html",
    validatorUrl: null,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  }});
}};
</script>
</body>
</html>
)html";

// A JSON string literal that is also safe inside a script element.
std::string scriptString(const std::string& value) {
    // The dump includes the surrounding quotes, which is why the template has {url} without any.
    // Invalid UTF-8 becomes the replacement character; with the default error handler dump would
    // throw.
    std::string out =
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string safe;
    for (char ch : out) {
        if (ch == '<') {
            safe += "\\u003c";
        } else {
            safe += ch;
        }
    }
    return safe;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
    static const std::map<std::string_view, std::string_view> kTypes = {
        {".css", "text/css; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".js", "application/javascript"},
        {".png", "image/png"},
    };
    // The last dot decides, so "swagger-ui.css.map" is looked up as ".map" and served as JSON. The
    // match is case-sensitive, and a name without a known extension falls through to the generic
    // binary type.
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        if (auto it = kTypes.find(name.substr(dot)); it != kTypes.end()) {
            return it->second;
        }
    }
    return "application/octet-stream";
}

http::Handler DocumentHandler(std::string_view name) {
    Result<std::string> doc = ReadDoc(name);
    // The whole Result is captured, error included, so a document that failed to render answers
    // 500 for as long as this handler exists.
    return [doc = std::move(doc)](http::RequestContext& c) {
        if (!doc) {
            c.AbortWithStatus(500);
            return;
        }
        c.Data(200, ContentTypeFor(".json"), *doc);
    };
}

http::Handler SwaggerHandler(SwaggerConfig config) {
    std::string index = fmt::format(kIndexTemplate, fmt::arg("url", scriptString(config.URL)),
                                    fmt::arg("deep_linking", config.DeepLinking ? "true" : "false"),
                                    fmt::arg("doc_expansion", scriptString(config.DocExpansion)),
                                    fmt::arg("models_depth", config.DefaultModelsExpandDepth));
    // The map holds views, not copies, so the embedded data must outlive the handler. If a name
    // occurs twice, emplace keeps the first entry.
    std::map<std::string_view, std::string_view, std::less<>> files;
    for (const EmbeddedFile& file : SwaggerUIFiles()) {
        files.emplace(file.name, file.data);
    }
    return [index = std::move(index), files = std::move(files),
            doc = DocumentHandler(config.InstanceName)](http::RequestContext& c) {
        std::string name = c.Param("any");
        if (!name.empty() && name.front() == '/') {
            name.erase(0, 1);
        }
        if (name.empty()) {
            // The relative target resolves against the request path, so the prefix need not be
            // known here: "/docs/" leads to "/docs/index.html".
            c.SetHeader("Location", "index.html");
            c.AbortWithStatus(301);
            return;
        }
        if (name == "index.html") {
            c.Data(200, ContentTypeFor(name), index);
            return;
        }
        if (name == "doc.json") {
            doc(c);
            return;
        }
        if (auto it = files.find(name); it != files.end()) {
            c.Data(200, ContentTypeFor(name), it->second);
            return;
        }
        c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    };
}

}  // namespace trevask::execution::docs
