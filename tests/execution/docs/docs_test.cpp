/*
 * Checks the stored API documents, the conversion from one to the other and the HTTP handlers that
 * serve them. The OpenAPI document is the source: the Swagger 2 document must equal what
 * ToSwagger2 makes of it together with APIDoc, and both served bodies must equal what ReadDoc
 * returns. The structural checks use readJSON, walk and resolved to load a document, visit its
 * objects and follow its references. The handler tests push requests straight into a router
 * through get, so no socket is involved, and compare the browser's files with those in the source
 * tree.
 */
#include "execution/docs/docs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "execution/docs/swagger_ui.hpp"

namespace trevask::execution::docs {
namespace {

using nlohmann::json;

// A failed read is recorded without stopping the test and gives a null value, so the caller's own
// comparisons then fail too.
json readJSON(std::string_view name) {
    auto text = ReadDoc(name);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? json::parse(*text) : json();
}

// Calls visit on every object in doc, with its JSON pointer.
void walk(const json& doc, const std::string& where,
          const std::function<void(const json&, const std::string&)>& visit) {
    // An object is visited before its members. Strings, numbers and other scalars match neither
    // branch, which ends the recursion.
    if (doc.is_object()) {
        visit(doc, where);
        for (const auto& member : doc.items()) {
            walk(member.value(), where + "/" + member.key(), visit);
        }
    } else if (doc.is_array()) {
        for (size_t i = 0; i < doc.size(); i++) {
            walk(doc[i], where + "/" + std::to_string(i), visit);
        }
    }
}

// The value a local reference names, else the value itself.
const json& resolved(const json& doc, const json& value) {
    // Dropping the "#" leaves a JSON pointer: "#/components/schemas/Instance" becomes
    // "/components/schemas/Instance". The target has to exist, since a const document cannot gain
    // a member on lookup. Only one step is followed, and the result refers into doc or value, so
    // both must outlive it.
    if (value.is_object() && value.contains("$ref")) {
        return doc[json::json_pointer(value["$ref"].get<std::string>().substr(1))];
    }
    return value;
}

TEST(OpenAPIDoc, IsOpenAPI31WithBearerJWTAndTheErrorEnvelope) {
    // Kept non-const on purpose of lookup: operator[] on a missing key yields null here, so an
    // absent field shows up as a failed comparison.
    json doc = readJSON(kOpenAPIName);
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], "Trevask Execution Service API");
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    EXPECT_EQ(doc["components"]["securitySchemes"]["bearerAuth"]["type"], "http");
    EXPECT_EQ(doc["components"]["securitySchemes"]["bearerAuth"]["scheme"], "bearer");
    EXPECT_EQ(doc["components"]["securitySchemes"]["bearerAuth"]["bearerFormat"], "JWT");
    // One requirement with an empty scope list. Set at the top level, it applies to each operation
    // that does not carry a security member of its own.
    EXPECT_EQ(doc["security"], json::parse(R"([{"bearerAuth": []}])"));

    // Every reference resolves.
    walk(doc, "", [&](const json& node, const std::string& where) {
        if (node.contains("$ref")) {
            std::string ref = node["$ref"].get<std::string>();
            // The assertion returns from the lambda only, so the walk goes on to the next object.
            // It has to come first because a JSON pointer that does not begin with "/" makes the
            // constructor throw.
            ASSERT_TRUE(ref.starts_with("#/")) << where;
            EXPECT_TRUE(doc.contains(json::json_pointer(ref.substr(1)))) << where << ": " << ref;
        }
    });

    std::set<std::string> operation_ids;
    for (const auto& [path, methods] : doc["paths"].items()) {
        for (const auto& [method, op] : methods.items()) {
            SCOPED_TRACE(method + " " + path);
            EXPECT_TRUE(op.contains("summary"));
            EXPECT_EQ(op["tags"].size(), 1u);
            // insert reports false for an id already in the set, so two operations sharing an
            // operationId fail at the second one.
            EXPECT_TRUE(operation_ids.insert(op["operationId"].get<std::string>()).second);
            // Only /v1 needs a token; the rest say so with an empty requirement.
            EXPECT_EQ(op.contains("security"), !path.starts_with("/v1/"));
            if (op.contains("security")) {
                EXPECT_EQ(op["security"], json::array());
            }
            if (path.starts_with("/v1/")) {
                EXPECT_TRUE(op["responses"].contains("401"));
            }
            for (const auto& [code, ref] : op["responses"].items()) {
                SCOPED_TRACE(code);
                // A response may be written in place or as a reference to a shared one; resolved
                // gives the body in both cases.
                const json& response = resolved(doc, ref);
                // This must be an assertion that ends the test, because the next step dereferences
                // begin(), which is not valid on an empty content object.
                ASSERT_EQ(response["content"].size(), 1u);
                const auto& media = *response["content"].begin();
                EXPECT_TRUE(media.contains("schema"));
                EXPECT_TRUE(media.contains("example"));
                // The codes are strings, and for three digits text order equals numeric order:
                // "404" is at or above "400", "201" is below it.
                if (code >= "400" && media.contains("schema")) {
                    // Errors are the envelope, or the stages' refusal before any handler runs.
                    std::string schema = media["schema"].value("$ref", "");
                    // A schema written inline has no $ref and therefore fails here as well, so
                    // errors must use one of the two shared schemas.
                    EXPECT_TRUE(schema == "#/components/schemas/ErrorEnvelope" ||
                                schema == "#/components/schemas/Refusal")
                        << schema;
                    EXPECT_EQ(media["example"]["success"], false);
                }
            }
            // value returns a temporary copy, or an empty array when the operation has no
            // parameters. The loop keeps it alive, so a reference that resolved hands back stays
            // usable in the body.
            for (const json& ref : op.value("parameters", json::array())) {
                const json& param = resolved(doc, ref);
                EXPECT_TRUE(param.contains("description")) << param.dump();
                EXPECT_TRUE(param.contains("example")) << param.dump();
                // Path parameters must be required, and a parameter anywhere else must carry an
                // explicit false.
                EXPECT_EQ(param["required"], param["in"] == "path") << param.dump();
            }
        }
    }
    const json& envelope = doc["components"]["schemas"]["ErrorEnvelope"];
    EXPECT_EQ(envelope["required"], json({"success", "error"}));
    const json& kinds = doc["components"]["schemas"]["ErrorBody"]["properties"]["type"]["enum"];
    // These kinds must be in the enum; further kinds there do not fail the test.
    for (std::string kind : {"validation_error", "unauthorized", "not_found", "conflict",
                             "internal_error", "service_unavailable"}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    }
}

TEST(SwaggerDoc, IsTheSwagger2FormOfTheOpenAPIDocument) {
    json openapi = readJSON(kOpenAPIName);
    json doc = readJSON(kSwaggerName);
    auto derived = ToSwagger2(openapi, APIDoc);
    ASSERT_TRUE(derived) << derived.error().Text();
    // The stored document has to match the conversion exactly, so a change to the OpenAPI document
    // alone fails here until the Swagger one is brought in line. The checks below pin single
    // results, which a mistake in the conversion itself could otherwise carry into both sides.
    EXPECT_EQ(doc, *derived);

    EXPECT_EQ(doc["swagger"], "2.0");
    EXPECT_EQ(doc["info"], openapi["info"]);
    EXPECT_EQ(doc["host"], "localhost:8082");
    EXPECT_EQ(doc["basePath"], "/");
    EXPECT_EQ(doc["schemes"], json::array());
    EXPECT_EQ(doc["security"], openapi["security"]);
    // Swagger 2 has no bearer scheme, so the token is described as an API key sent in the
    // Authorization header.
    EXPECT_EQ(doc["securityDefinitions"]["bearerAuth"]["type"], "apiKey");
    EXPECT_EQ(doc["securityDefinitions"]["bearerAuth"]["in"], "header");
    EXPECT_EQ(doc["securityDefinitions"]["bearerAuth"]["name"], "Authorization");
    ASSERT_EQ(doc["definitions"].size(), openapi["components"]["schemas"].size());
    walk(doc, "", [](const json& node, const std::string& where) {
        if (node.contains("$ref")) {
            EXPECT_TRUE(node["$ref"].get<std::string>().starts_with("#/definitions/")) << where;
        }
        if (node.contains("type")) {
            // OpenAPI 3.1 allows a list such as ["string", "null"], Swagger 2 a single type only.
            // A property that is itself called "type" holds an object and so passes.
            EXPECT_FALSE(node["type"].is_array()) << where;
        }
    });

    // The same operations with the same answers; parameters inlined, bodies as parameters.
    for (const auto& [path, methods] : openapi["paths"].items()) {
        for (const auto& [method, op] : methods.items()) {
            SCOPED_TRACE(method + " " + path);
            const json& old = doc["paths"][path][method];
            EXPECT_EQ(old["summary"], op["summary"]);
            // Null stands for an absent member on both sides. That way an empty requirement in one
            // document and none in the other counts as a difference.
            EXPECT_EQ(old.value("security", json()), op.value("security", json()));
            std::vector<std::string> codes, old_codes;
            for (const auto& [code, response] : op["responses"].items()) {
                codes.push_back(code);
            }
            for (const auto& [code, response] : old["responses"].items()) {
                old_codes.push_back(code);
                EXPECT_TRUE(response.contains("description"));
                EXPECT_TRUE(response.contains("schema"));
                EXPECT_EQ(response["examples"].size(), 1u);
            }
            // Object members are iterated in key order, so both lists come out sorted and the
            // comparison is about which codes exist, not how the files order them.
            EXPECT_EQ(old_codes, codes);
            size_t params = op.value("parameters", json::array()).size();
            // Swagger 2 passes the request body as one more parameter: two parameters and a body
            // must come out as three.
            EXPECT_EQ(old.value("parameters", json::array()).size(),
                      params + (op.contains("requestBody") ? 1 : 0));
            for (const json& param : old.value("parameters", json::array())) {
                // A body parameter wraps its type in a schema, while the others state the type
                // directly.
                EXPECT_TRUE(param["in"] == "body" ? param.contains("schema")
                                                  : param.contains("type"))
                    << param.dump();
            }
        }
    }
    const json& create = doc["paths"]["/v1/instances"]["post"];
    EXPECT_EQ(create["consumes"], json({"application/json"}));
    EXPECT_EQ(create["parameters"][0]["name"], "instance");
    EXPECT_EQ(create["parameters"][0]["schema"]["$ref"], "#/definitions/ProvisionRequest");
    EXPECT_EQ(doc["paths"]["/v1/instances/{id}/logs"]["get"]["produces"],
              json({"text/plain", "application/json"}));
}

TEST(ToSwagger2, SchemasAndFailures) {
    // Each schema is converted as the only definition of a small document. A null in the type list
    // becomes x-nullable, and const becomes an enum with one value. In the last case "const" is
    // the name of a property, so its value must be converted as a schema and not be taken for the
    // keyword.
    const struct {
        std::string name;
        json schema, want;
    } cases[] = {
        {"nullable",
         {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}},
         {{"type", "array"}, {"x-nullable", true}, {"items", {{"type", "string"}}}}},
        {"const",
         {{"type", "boolean"}, {"const", false}},
         {{"type", "boolean"}, {"enum", {false}}}},
        {"reference",
         {{"$ref", "#/components/schemas/Instance"}},
         {{"$ref", "#/definitions/Instance"}}},
        {"property named like a keyword",
         {{"properties", {{"const", {{"type", {"string", "null"}}}}}}},
         {{"properties", {{"const", {{"type", "string"}, {"x-nullable", true}}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = {{"openapi", "3.1.0"}, {"components", {{"schemas", {{"S", c.schema}}}}}};
        auto out = ToSwagger2(doc, APIDoc);
        ASSERT_TRUE(out) << out.error().Text();
        EXPECT_EQ((*out)["definitions"]["S"], c.want);
    }

    // A reference with no target must fail the conversion, and the error has to name it so that
    // the broken spot can be found.
    json missing = json::parse(R"({"paths": {"/x": {"get": {"responses": {
        "404": {"$ref": "#/components/responses/Gone"}}}}}})");
    auto out = ToSwagger2(missing, APIDoc);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Text().find("#/components/responses/Gone"), std::string::npos);

    json basic = json::parse(
        R"({"components": {"securitySchemes": {"basic": {"type": "http", "scheme": "basic"}}}})");
    // HTTP basic authentication is refused rather than turned into the API key form used for
    // bearer tokens.
    EXPECT_FALSE(ToSwagger2(basic, APIDoc));
}

TEST(APIDoc, TemplateRendering) {
    DocInfo info = APIDoc;
    info.Title = "Quote \" and \\ back";
    info.Schemes = {"https"};
    // escape writes text that fits between JSON quotes, marshal a whole JSON value. Parsing the
    // result must therefore give back the title with its quote and backslash, and the schemes as
    // an array.
    info.Template = R"({"t": "{{escape .Title}}", "s": {{ marshal .Schemes }}, "h": "{{.Host}}"})";
    auto text = info.ReadDoc();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text), json({{"t", info.Title}, {"s", {"https"}}, {"h", info.Host}}));

    // Three ways to fail follow: a field that does not exist, an action that is never closed, and
    // a template that renders but is not JSON, which ReadSwagger2 has to refuse.
    info.Template = R"({"x": "{{.Unknown}}"})";
    EXPECT_FALSE(info.ReadDoc());
    EXPECT_FALSE(info.ReadSwagger2());
    info.Template = R"({"x": "{{.Title")";
    EXPECT_FALSE(info.ReadDoc());
    info.Template = R"({"x": )";
    EXPECT_FALSE(info.ReadSwagger2());
    EXPECT_FALSE(ReadDoc("other"));
}

// The path is used as given, so a query string would not be split off.
http::Response get(const http::Router& router, std::string path) {
    http::Request req;
    req.method = "GET";
    req.path = std::move(path);
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);
    return resp;
}

// Binary mode keeps the bytes unchanged on each platform, which the byte comparison with the
// served files needs.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SwaggerHandler, ServesThePageTheDocumentsAndTheEmbeddedFiles) {
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.GET("/openapi.json", DocumentHandler(kOpenAPIName));
    // The wildcard hands everything below /swagger/ to one handler, which has to tell the page,
    // the document, the files and unknown names apart.
    router.GET("/swagger/*any", SwaggerHandler());

    http::Response index = get(router, "/swagger/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
    // The document's address is relative: seen from /swagger/index.html, "../openapi.json" leads
    // to /openapi.json.
    for (std::string setting : {"url: \"../openapi.json\"", "deepLinking: true",
                                "docExpansion: \"list\"", "defaultModelsExpandDepth: 1"}) {
        EXPECT_NE(index.body.find(setting), std::string::npos) << setting;
    }

    const struct {
        std::string path, name;
    } documents[] = {{"/openapi.json", std::string(kOpenAPIName)},
                     {"/swagger/doc.json", std::string(kSwaggerName)}};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.path);
        http::Response doc = get(router, d.path);
        EXPECT_EQ(doc.status, 200);
        EXPECT_EQ(doc.headers.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(doc.body, *ReadDoc(d.name));
    }

    const std::string dist =
        std::string(TREVASK_SOURCE_DIR) + "/third_party/node_modules/swagger-ui-dist/";
    const struct {
        std::string name, type;
    } files[] = {
        {"swagger-ui.css", "text/css; charset=utf-8"},
        {"swagger-ui.css.map", "application/json; charset=utf-8"},
        {"swagger-ui-bundle.js", "application/javascript"},
        {"swagger-ui-bundle.js.map", "application/json; charset=utf-8"},
        {"swagger-ui-standalone-preset.js", "application/javascript"},
        {"swagger-ui-standalone-preset.js.map", "application/json; charset=utf-8"},
        {"favicon-16x16.png", "image/png"},
        {"favicon-32x32.png", "image/png"},
        {"oauth2-redirect.html", "text/html; charset=utf-8"},
        {"oauth2-redirect.js", "application/javascript"},
    };
    // With equal counts and each row served below, a file added to or dropped from the embedded
    // set also needs a change in this table.
    EXPECT_EQ(SwaggerUIFiles().size(), std::size(files));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        http::Response resp = get(router, "/swagger/" + f.name);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers.Get("Content-Type"), f.type);
        // A plain comparison keeps a failure short; EXPECT_EQ would print both bodies, and the
        // bundles are large.
        EXPECT_TRUE(resp.body == readFile(dist + f.name)) << "embedded bytes differ";
    }

    // An unknown name, a known stem with the wrong extension, and a nested path that merely ends
    // in a valid name must not match.
    for (std::string other : {"/swagger/nope.js", "/swagger/index.css", "/swagger/a/index.html"}) {
        SCOPED_TRACE(other);
        http::Response resp = get(router, other);
        EXPECT_EQ(resp.status, 404);
        EXPECT_EQ(resp.body, "404 page not found");
    }
    http::Response root = get(router, "/swagger/");
    EXPECT_EQ(root.status, 301);
    // The relative target turns /swagger/ into /swagger/index.html.
    EXPECT_EQ(root.headers.Get("Location"), "index.html");
}

TEST(SwaggerHandler, DocumentThatCannotBeRenderedIs500) {
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    // An unknown document name does not stop the routes from being registered; it shows only when
    // the document is requested.
    router.GET("/swagger/*any", SwaggerHandler({.InstanceName = "missing"}));
    router.GET("/missing.json", DocumentHandler("missing"));
    EXPECT_EQ(get(router, "/swagger/doc.json").status, 500);
    EXPECT_EQ(get(router, "/missing.json").status, 500);
}

}  // namespace
}  // namespace trevask::execution::docs
