#include "execution/docs/docs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "execution/docs/swagger_ui.hpp"

namespace trevask::execution::docs {
namespace {

using nlohmann::json;

TEST(SwaggerDoc, DescribesEveryOperation) {
    auto text = ReadDoc("swagger");
    ASSERT_TRUE(text) << text.error().Text();
    json doc = json::parse(*text);
    EXPECT_EQ(doc["swagger"], "2.0");
    EXPECT_EQ(doc["info"]["title"], "Trevask Execution Service API");
    EXPECT_EQ(doc["info"]["description"],
              "API for managing MCP server instance lifecycle and execution");
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    EXPECT_EQ(doc["info"]["contact"]["name"], "API Support");
    EXPECT_TRUE(doc["info"].contains("license"));
    EXPECT_TRUE(doc["info"].contains("termsOfService"));
    EXPECT_EQ(doc["host"], "localhost:8082");
    EXPECT_EQ(doc["basePath"], "/");
    EXPECT_EQ(doc["schemes"], json::array());
    EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"],
              json({{"type", "apiKey"},
                    {"in", "header"},
                    {"name", "Authorization"},
                    {"description", "API key for service-to-service authentication"}}));

    const std::map<std::string, std::string> kResponseText = {{"200", "OK"},
                                                              {"201", "Created"},
                                                              {"202", "Accepted"},
                                                              {"400", "Bad Request"},
                                                              {"401", "Unauthorized"},
                                                              {"404", "Not Found"},
                                                              {"409", "Conflict"},
                                                              {"500", "Internal Server Error"},
                                                              {"503", "Service Unavailable"}};
    struct Param {
        std::string name, description;
        std::string in = "path";  // "body" for a post
        bool required = true;
    };
    const struct {
        std::string path, method, summary, tag, description;
        std::vector<std::string> responses;
        std::vector<Param> params;
        std::string text_answer;  // the response code answered as plain text
    } ops[] = {
        {"/health",
         "get",
         "Health check",
         "health",
         "Basic liveness check for load balancers and orchestrators",
         {"200"},
         {}},
        {"/ready",
         "get",
         "Readiness check",
         "health",
         "Whether Nomad, Consul and Redis answer now; 503 names the ones that do not",
         {"200", "503"},
         {}},
        {"/v1/admin/instances/health",
         "get",
         "Get instance health status",
         "instances",
         "Get health status for all managed instances",
         {"200", "500"},
         {}},
        {"/v1/instances",
         "get",
         "List all instances",
         "instances",
         "Get a list of all running MCP server instances",
         {"200", "401", "500"},
         {{"server_id", "Only the instances of this server ID", "query", false},
          {"status", "Only the instances with this status, such as running, pending or dead",
           "query", false}}},
        {"/v1/instances",
         "post",
         "Create a new instance",
         "instances",
         "Start a new MCP server instance",
         {"201", "400", "401", "500", "503"},
         {{"instance", "Instance provision request with server_name", "body"}}},
        {"/v1/instances/{id}",
         "get",
         "Get instance by ID",
         "instances",
         "Get details of a specific MCP server instance",
         {"200", "400", "401", "404"},
         {{"id", "Instance ID"}}},
        {"/v1/instances/{server_id}/{id}",
         "delete",
         "Delete an instance",
         "instances",
         "Terminate a running MCP server instance",
         {"200", "400", "401", "404", "500"},
         {{"server_id", "Server ID"}, {"id", "Instance ID"}}},
        {"/v1/instances/{id}/logs",
         "get",
         "Get instance logs",
         "instances",
         "Read the last lines of an instance's task log, or follow it: with follow=true the answer "
         "streams with chunked transfer encoding until the client goes away, the allocation stops "
         "or server.logs_max_duration passes. The allocation is the job's newest running one, "
         "else its newest one; the task is the job's first unless task is given.",
         {"200", "400", "401", "404", "503"},
         {{"id", "Instance ID"},
          {"type", "Which log: stdout (default) or stderr", "query", false},
          {"tail", "Lines from the end, default 100, at most 10000", "query", false},
          {"follow", "Stream new output as it is written", "query", false},
          {"task", "Task name, default the job's first task", "query", false}},
         "200"},
        {"/v1/instances/{id}/restart",
         "post",
         "Restart an instance",
         "instances",
         "Restart the tasks of the instance's running allocation in place; its health then follows "
         "the usual Consul path",
         {"202", "401", "404", "409", "503"},
         {{"id", "Instance ID"}}},
    };
    size_t operations = 0;
    for (const auto& [path, methods] : doc["paths"].items()) {
        operations += methods.size();
    }
    EXPECT_EQ(operations, std::size(ops));
    for (const auto& op : ops) {
        SCOPED_TRACE(op.method + " " + op.path);
        const json& o = doc["paths"][op.path][op.method];
        EXPECT_EQ(o["summary"], op.summary);
        EXPECT_EQ(o["tags"], json::array({op.tag}));
        EXPECT_EQ(o["description"], op.description);
        EXPECT_EQ(o.contains("security"), op.path.starts_with("/v1/"));
        if (op.path.starts_with("/v1/")) {
            EXPECT_EQ(o["security"], json::parse(R"([{"ApiKeyAuth": []}])"));
        }
        std::vector<std::string> codes;
        for (const auto& [code, response] : o["responses"].items()) {
            codes.push_back(code);
            EXPECT_EQ(response["description"], kResponseText.at(code));
            json want = op.path == "/health" || code == op.text_answer
                            ? json{{"type", "string"}}
                            : json{{"type", "object"}, {"additionalProperties", true}};
            EXPECT_EQ(response["schema"], want);
        }
        EXPECT_EQ(codes, op.responses);
        ASSERT_EQ(o.value("parameters", json::array()).size(), op.params.size());
        for (size_t i = 0; i < op.params.size(); i++) {
            const json& p = o["parameters"][i];
            EXPECT_EQ(p["name"], op.params[i].name);
            EXPECT_EQ(p["description"], op.params[i].description);
            EXPECT_EQ(p["required"], op.params[i].required);
            EXPECT_EQ(p["in"], op.params[i].in);
        }
    }
}

TEST(SwaggerDoc, TemplateRendering) {
    DocInfo info = SwaggerInfo;
    info.Title = "Quote \" and \\ back";
    info.Schemes = {"https"};
    info.SwaggerTemplate =
        R"({"t": "{{escape .Title}}", "s": {{ marshal .Schemes }}, "h": "{{.Host}}"})";
    auto text = info.ReadDoc();
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text), json({{"t", info.Title}, {"s", {"https"}}, {"h", info.Host}}));

    info.SwaggerTemplate = R"({"x": "{{.Unknown}}"})";
    EXPECT_FALSE(info.ReadDoc());
    info.SwaggerTemplate = R"({"x": "{{.Title")";
    EXPECT_FALSE(info.ReadDoc());
    EXPECT_FALSE(ReadDoc("other"));
}

http::Response get(const http::Router& router, std::string path) {
    http::Request req;
    req.method = "GET";
    req.path = std::move(path);
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);
    return resp;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SwaggerHandler, ServesThePageTheDocumentAndTheEmbeddedFiles) {
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.GET("/swagger/*any", SwaggerHandler());

    http::Response index = get(router, "/swagger/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
    for (std::string setting : {"url: \"doc.json\"", "deepLinking: true", "docExpansion: \"list\"",
                                "defaultModelsExpandDepth: 1"}) {
        EXPECT_NE(index.body.find(setting), std::string::npos) << setting;
    }

    http::Response doc = get(router, "/swagger/doc.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(doc.body, *ReadDoc());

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
    EXPECT_EQ(SwaggerUIFiles().size(), std::size(files));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        http::Response resp = get(router, "/swagger/" + f.name);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers.Get("Content-Type"), f.type);
        EXPECT_TRUE(resp.body == readFile(dist + f.name)) << "embedded bytes differ";
    }

    for (std::string other : {"/swagger/nope.js", "/swagger/index.css", "/swagger/a/index.html"}) {
        SCOPED_TRACE(other);
        http::Response resp = get(router, other);
        EXPECT_EQ(resp.status, 404);
        EXPECT_EQ(resp.body, "404 page not found");
    }
    http::Response root = get(router, "/swagger/");
    EXPECT_EQ(root.status, 301);
    EXPECT_EQ(root.headers.Get("Location"), "index.html");
}

TEST(SwaggerHandler, DocumentThatCannotBeRenderedIs500) {
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.GET("/swagger/*any", SwaggerHandler({.InstanceName = "missing"}));
    EXPECT_EQ(get(router, "/swagger/doc.json").status, 500);
}

}  // namespace
}  // namespace trevask::execution::docs
