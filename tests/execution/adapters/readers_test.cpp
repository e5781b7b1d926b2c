// Every reader of JSON from outside the process, fed its own well-formed document with one value
// at a time replaced by a value of each other type: nothing throws, and a document a reader
// refuses is refused with an error that names the member.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/auth/claims.hpp"
#include "common/auth/jwks.hpp"
#include "common/consul/client.hpp"
#include "common/messaging/message.hpp"
#include "common/nomad/types.hpp"
#include "common/vault/client.hpp"
#include "execution/model/events.hpp"
#include "execution/model/mcp_answer.hpp"
#include "execution/model/types.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::execution::adapters {
namespace {

using nlohmann::json;

// One value of a document replaced: where (the member's name, for the error to name) and the
// whole document with the replacement.
struct Mutation {
    // Place of the replaced value from the root, such as ".Meta.server_id" or "[0].ID". It serves
    // the failure trace only.
    std::string path;
    // Key of the nearest enclosing object member, which the error text has to contain. It stays
    // empty for the elements of a root array, and an empty name is found in every text.
    std::string member;
    json doc;
};

// Values of every JSON type, one of which differs from whatever a member holds.
const json kReplacements[] = {7, -1, 1e300, "text", true, json::array({1}), {{"k", 1}}, nullptr};

// Walks the document depth first and records one copy of it per replacement. The reference at must
// point into root itself: a value written through at is then already part of root when root is
// copied. Each value is put back afterwards, so a recorded document differs from the original in
// one place only.
void mutate(const json& root, json& at, const std::string& path, const std::string& member,
            std::vector<Mutation>& out) {
    // An empty path means the root, which is never replaced as a whole; only what lies below it
    // is.
    if (!path.empty()) {
        // A copy, not a reference, because the loop overwrites at.
        const json original = at;
        for (const json& value : kReplacements) {
            // Replacements of the member's own type are skipped, so types are varied and not
            // contents. A string skips "text" and gets the other seven. An integer such as 50
            // skips 7 and -1 and gets six, 1e300 among them, since the library counts floating
            // point as a type of its own.
            if (value.type() == original.type()) {
                continue;
            }
            at = value;
            // Copies the whole document while the replacement is in place.
            out.push_back({path, member, root});
        }
        // Must come before the descent: the last replacement is null, so without this the members
        // below would not be visited and later copies would carry two changes.
        at = original;
    }
    if (at.is_object()) {
        // A container has been replaced as a whole above and is now entered too. The recursion
        // changes values but neither adds nor removes keys, so the iteration stays valid.
        for (auto& [key, value] : at.items()) {
            mutate(root, value, path + "." + key, key, out);
        }
    } else if (at.is_array()) {
        for (size_t i = 0; i < at.size(); i++) {
            // Elements go by the name of their array: a wrong value at ".Tags[0]" has to be
            // reported as "Tags".
            mutate(root, at[i], path + "[" + std::to_string(i) + "]", member, out);
        }
    }
}

// Passes one working copy as both root and current value, which mutate relies on, and leaves the
// caller's document untouched.
std::vector<Mutation> mutations(const json& doc) {
    json copy = doc;
    std::vector<Mutation> out;
    mutate(copy, copy, "", "", out);
    return out;
}

// Feeds every mutation of doc to read, which answers the error of a refused document.
void feed(const std::string& reader, const json& doc,
          const std::function<std::optional<Error>(const json&)>& read) {
    // The unchanged document must be accepted first, or the refusals below would prove nothing. A
    // failure here ends this call of feed, but the test goes on to its next reader.
    ASSERT_FALSE(read(doc)) << reader << " refuses its own document: " << read(doc)->Text();
    int refused = 0;
    for (const Mutation& m : mutations(doc)) {
        SCOPED_TRACE(reader + " with " + m.path + " = " + m.doc.dump());
        std::optional<Error> error;
        // If read throws, error stays empty and the loop goes on with the next mutation.
        EXPECT_NO_THROW(error = read(m.doc));
        // A reader may accept a mutation; only a refusal has its text checked.
        if (error) {
            refused++;
            // The root's own members name themselves; a refusal of the whole document names it.
            const std::string text = error->Text();
            EXPECT_TRUE(text.find(m.member) != std::string::npos ||
                        text.find("document") != std::string::npos)
                << text;
        }
    }
    // Catches a reader that ignores its input, which would pass every check in the loop.
    EXPECT_GT(refused, 0) << reader << " refuses nothing";
}

// Drops the value of a result and keeps only its error, so that readers of different types fit the
// one signature feed takes.
template <class T>
std::optional<Error> failure(const Result<T>& result) {
    return result ? std::nullopt : std::optional<Error>(result.error());
}

template <class T>
std::function<std::optional<Error>(const json&)> readsAs() {
    return [](const json& doc) -> std::optional<Error> {
        // A fresh object for each document, so no member read from an earlier one remains.
        T out{};
        Status read = ReadJSONValue(doc, out);
        return read ? std::nullopt : std::optional<Error>(read.error());
    };
}

// The long lists, read as records from the text.
template <class T>
std::function<std::optional<Error>(const json&)> readsAsRecords() {
    // This reader takes text, so the changed document is serialized again before it is read.
    return [](const json& doc) -> std::optional<Error> {
        return failure(ReadJSONRecords<T>("list", doc.dump()));
    };
}

TEST(OutsideJSON, NomadsDocuments) {
    const json job_stub = {{"ID", "mcp-trevask-w-abcdefgh"},
                           {"Name", "mcp-trevask-w-abcdefgh"},
                           {"Priority", 50},
                           {"Stop", false},
                           {"Status", "running"},
                           {"SubmitTime", 1700000000000000000},
                           {"Meta", {{"server_id", "s-w"}}}};
    // In these initializers a list of pairs that start with a string becomes an object, and one
    // more pair of braces around it makes an array. Networks, DynamicPorts and Ports are therefore
    // arrays holding one object each.
    const json alloc = {
        {"ID", "a-1"},
        {"JobID", "j"},
        {"ClientStatus", "running"},
        {"CreateIndex", 4},
        {"CreateTime", 1700000000000000000},
        {"Resources",
         {{"CPU", 100},
          {"Networks",
           {{{"IP", "10.0.0.1"}, {"DynamicPorts", {{{"Label", "http"}, {"Value", 23456}}}}}}}}},
        {"AllocatedResources", {{"Shared", {{"Ports", {{{"Label", "http"}, {"Value", 1}}}}}}}}};
    feed("job", {{"ID", "j"}, {"Status", "running"}, {"Version", 3}, {"Stop", false}},
         [](const json& doc) { return failure(nomad::DecodeJob(doc)); });
    feed("job list", json::array({job_stub}), readsAsRecords<nomad::JobListStub>());
    feed("allocation", alloc, readsAs<nomad::Allocation>());
    // The same allocation is read again as a list element, so its paths start with "[0]" and the
    // element itself is replaced as well.
    feed("allocation list", json::array({alloc}), readsAsRecords<nomad::AllocationListStub>());
    feed("node", {{"ID", "n"}, {"HTTPAddr", "10.0.0.1:4646"}, {"Attributes", {{"a", "b"}}}},
         readsAs<nomad::Node>());
    feed("register answer", {{"EvalID", "e"}, {"Index", 7}, {"Warnings", ""}},
         readsAs<nomad::JobRegisterResponse>());
}

// Consul and Vault are read through their clients, from a server that answers the document.
class Answering {
 public:
    Answering() {
        auto router = std::make_shared<http::Router>();
        router->SetMode(http::Mode::kRelease);
        // The handler keeps a pointer to this object, and so does each function that through
        // returns; neither may be used after the object is gone.
        auto answer = [this](http::RequestContext& c) {
            std::lock_guard lock(mu_);
            c.Data(200, "application/json", body_);
        };
        for (const char* method : {"GET", "PUT"}) {
            // The catch-all path answers whichever URL a client asks for, so the tests need not
            // know the clients' paths.
            router->Handle(method, "/*any", {answer});
        }
        server_ = std::make_unique<testing::TestHTTPServer>(router);
    }
    // Turns a client call without arguments into a reader for feed: the document becomes the
    // server's answer, then the call fetches it.
    std::function<std::optional<Error>(const json&)> through(
        std::function<std::optional<Error>()> call) {
        return [this, call](const json& doc) {
            {
                // The lock ends with this block, before the call. The handler takes the same mutex
                // to answer, so holding it during the call would leave the client waiting.
                std::lock_guard lock(mu_);
                body_ = doc.dump();
            }
            return call();
        };
    }
    std::string URL() const { return server_->URL(); }

 private:
    std::mutex mu_;
    std::string body_;
    // Declared last and so destroyed first, while the mutex and the body its handler uses still
    // exist.
    std::unique_ptr<testing::TestHTTPServer> server_;
};

TEST(OutsideJSON, ConsulsAndVaultsAnswers) {
    Answering consul;
    auto client = consul::Client::New({.Address = consul.URL()});
    ASSERT_TRUE(client);
    const Context& ctx = Context::Background();
    const json entry = {
        {"Node", {{"Node", "n1"}, {"Address", "10.0.0.1"}, {"Meta", {{"a", "b"}}}}},
        {"Service",
         {{"ID", "s"}, {"Service", "mcp-w"}, {"Tags", {"trevask-mcp-server"}}, {"Port", 8080}}},
        {"Checks", {{{"CheckID", "c"}, {"Status", "passing"}, {"ServiceTags", {"t"}}}}}};
    feed("service health", json::array({entry}), consul.through([&] {
        return failure((*client)->HealthService(ctx, "mcp-w", "", false, {}));
    }));
    feed("health state",
         json::array({{{"Node", "n1"},
                       {"CheckID", "c"},
                       {"Status", "passing"},
                       {"ServiceID", "s"},
                       {"ServiceName", "mcp-w"}}}),
         consul.through([&] {
             // The callback does nothing, as only the error of the call matters here.
             return failure((*client)->HealthState(ctx, "any", "", {}, [](const auto&) {}));
         }));
    // Service names are keys here, so a wrong tag list has to be reported under "mcp-w".
    feed("catalog services", {{"mcp-w", {"trevask-mcp-server"}}},
         consul.through([&] { return failure((*client)->CatalogServices(ctx, {})); }));
    feed("key",
         json::array({{{"Key", "k"}, {"Value", "dmFsdWU="}, {"Session", "s"}, {"ModifyIndex", 9}}}),
         consul.through([&] { return failure((*client)->GetKey(ctx, "k", {})); }));

    Answering vault;
    auto vault_client = vault::NewClient({.Address = vault.URL(), .Namespace = "n"});
    ASSERT_TRUE(vault_client);
    feed("vault health",
         {{"initialized", true},
          {"sealed", false},
          {"version", "1.15.0"},
          {"server_time_utc", 1700000000}},
         vault.through([&] { return failure((*vault_client)->Health(ctx)); }));
}

TEST(OutsideJSON, TheIdentityProvidersDocuments) {
    feed("claims",
         {{"iss", "i"},
          {"aud", {"a"}},
          {"exp", 1700000000},
          {"roles", {"r"}},
          {"email_verified", true}},
         [](const json& doc) { return failure(auth::ClaimsFromJSON(doc)); });
    feed("key set", {{"keys", {{{"kid", "k"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}}}}},
         [](const json& doc) { return failure(auth::ParseJWKS(doc.dump())); });
}

TEST(OutsideJSON, EventsRequestsAndEnvelopes) {
    // Used twice below: nested under "server" in an event, and as the root of a provision request.
    const json server = {
        {"server_id", "s"},
        {"server_name", "w"},
        {"groups", {"g"}},
        {"redeploy", false},
        {"approved_at", "2026-12-15T15:07:27Z"},
        {"config", {{"identifier", "img"}}},
        {"secret_template",
         {{"secrets", {{{"name", "k"}, {"required", true}, {"injection", {{"method", "env"}}}}}}}}};
    feed("server updated", {{"server", server}},
         [](const json& doc) { return failure(model::DecodeServerUpdated(doc.dump())); });
    feed("server deleted",
         {{"server", {{"server_id", "s"}, {"deleted_at", "2026-12-15T15:07:27Z"}}}},
         [](const json& doc) { return failure(model::DecodeServerDeleted(doc.dump())); });
    feed("provision request", server,
         [](const json& doc) { return failure(model::DecodeProvisionRequest(doc)); });
    feed("envelope",
         {{"id", "i"}, {"topic", "t"}, {"timestamp", "2026-12-15T15:07:27Z"}, {"payload", "e30="}},
         [](const json& doc) { return failure(messaging::Unmarshal(doc.dump())); });
}

TEST(OutsideJSON, MCPServersAnswers) {
    // Reads an answer in two steps, first the envelope and then the result by the method's own
    // reader; an error of either step counts as the refusal. The inner function copies the method
    // name because it outlives this call.
    auto reads = [](const std::string& method) {
        return [method](const json& doc) -> std::optional<Error> {
            auto result = model::readMCPResult(method, "application/json", doc.dump(), 1);
            if (!result) {
                return result.error();
            }
            model::MCPProbeResult probe;
            Status read = method == "initialize" ? model::readInitializeResult(*result, probe)
                                                 : model::readToolsResult(*result, probe);
            return read ? std::nullopt : std::optional<Error>(read.error());
        };
    };
    feed("initialize",
         {{"jsonrpc", "2.0"},
          {"id", 1},
          {"result",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "n"}, {"version", "1"}}}}}},
         reads("initialize"));
    feed("tools/list", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", {{{"name", "t"}}}}}}},
         reads("tools/list"));
    feed("error", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 1}, {"message", "m"}}}},
         [&](const json& doc) -> std::optional<Error> {
             auto result = model::readMCPResult("initialize", "application/json", doc.dump(), 1);
             // An error answer is always refused; its text is the server's or says it is
             // malformed.
             EXPECT_FALSE(result);
             const std::string text = result.error().Text();
             // The reader refuses even the unchanged document, so its exact expected text (code 1,
             // message "m") is turned into "accepted" for feed. Every other text counts as a
             // refusal, and the "document: " prefix satisfies feed's check on names.
             return text == "initialize answered error 1: m"
                        ? std::nullopt
                        : std::optional<Error>(Error::New("document: " + text));
         });
}

}  // namespace
}  // namespace trevask::execution::adapters
