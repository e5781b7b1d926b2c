/*
 * Pins the JSON that the execution model types read and write, down to the order of members. Many
 * tests build a record, turn it into text through dump and compare that text; others decode JSON
 * into a ProvisionRequest or MCPInstance and check the result or the error. weatherRequest
 * supplies the filled-in request that several of them share. A recurring point is how unset values
 * appear: some members are left out, others are written as null, an empty string or the zero time.
 */
#include "execution/model/types.hpp"

#include "common/core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace trevask::execution::model {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps members in the order the conversion adds them; plain json would sort them by
// name, and the expected texts below would not match.
std::string dump(const auto& record) {
    return ordered_json(record).dump();
}

// The config keys are given as identifier, b, a; plain json stores them sorted, so they come out
// as a, b, identifier. The adapters list is empty rather than missing, which lets tests tell an
// empty list from an unset one.
ProvisionRequest weatherRequest() {
    return DecodeProvisionRequest(json::parse(R"({
        "server_id": "srv-42", "server_name": "weather",
        "config": {"identifier": "ghcr.io/acme/weather:1.2.3", "b": 1, "a": [true]},
        "groups": ["eng", "ops"], "description": "Forecasts", "is_trevask_instance": true,
        "requires_secrets": true, "secrets_required_for": "API access", "adapters": [],
        "secret_template": {"name": "weather", "secrets": [{"name": "key", "required": true,
            "injection": {"method": "header", "header_name": "X-Key"}}]}
    })"))
        .value();
}

TEST(NewMCPInstanceFromRequest, CopiesTheRequestIntoAFreshInstance) {
    // The clock is moved out of UTC with In, yet the expected last_health_check ends in Z: a new
    // instance records its time in UTC.
    ManualClock clock(Time::FromUnix(1'700'000'000, 250'000'000).In(3600));
    ProvisionRequest req = weatherRequest();
    MCPInstance inst = NewMCPInstanceFromRequest(req, clock);

    EXPECT_EQ(inst.ID.size(), 8u);
    EXPECT_TRUE(std::all_of(inst.ID.begin(), inst.ID.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
    })) << inst.ID;
    // The same request and clock give another ID, so the ID depends on more than these two inputs.
    EXPECT_NE(NewMCPInstanceFromRequest(req, clock).ID, inst.ID);
    EXPECT_EQ(inst.Status, "provisioning");
    EXPECT_EQ(inst.HealthStatus, "unknown");
    EXPECT_EQ(inst.SecretTemplate, req.SecretTemplate);  // shared, not copied
    EXPECT_EQ(dump(inst),
              R"({"id":")" + inst.ID +
                  R"(","server_id":"srv-42","server_name":"weather","status":"provisioning",)"
                  R"("config":{"a":[true],"b":1,"identifier":"ghcr.io/acme/weather:1.2.3"},)"
                  R"("last_health_check":"2023-11-14T22:13:20.25Z","health_status":"unknown",)"
                  R"("groups":["eng","ops"],"description":"Forecasts","requires_secrets":true,)"
                  R"("secrets_required_for":"API access","stopped_at":"0001-01-01T00:00:00Z",)"
                  R"("is_trevask_instance":true,"adapters":[],"secret_template":{"name":"weather",)"
                  R"("secrets":[{"name":"key","required":true,"injection":{"method":"header",)"
                  R"("header_name":"X-Key"}}]}})");
}

TEST(MCPInstanceJSON, EmptyInstanceAndRemoteEndpoint) {
    // stopped_at and last_health_check are written even when unset, as the zero time, while
    // started_at, job_id, endpoint_url and config are left out. Unset groups and adapters become
    // null.
    MCPInstance empty;
    EXPECT_EQ(dump(empty),
              R"({"id":"","server_id":"","server_name":"","status":"",)"
              R"("last_health_check":"0001-01-01T00:00:00Z","health_status":"","groups":null,)"
              R"("description":"","requires_secrets":false,"stopped_at":"0001-01-01T00:00:00Z",)"
              R"("is_trevask_instance":false,"adapters":null})");

    // The request's remote URL becomes the instance's endpoint. Without one, as in no_remote
    // below, the member is left out rather than written empty.
    ProvisionRequest remote{.ServerID = "s", .ServerName = "r", .RemoteURL = "https://mcp.example"};
    MCPInstance inst = NewMCPInstanceFromRequest(remote);
    inst.StartedAt = Time::FromUnix(1'700'000'000).UTC();
    inst.JobID = "mcp-trevask-r-abcdefgh";
    ordered_json doc = inst;
    EXPECT_EQ(doc["endpoint_url"], "https://mcp.example");
    EXPECT_EQ(doc["started_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(doc["job_id"], "mcp-trevask-r-abcdefgh");
    EXPECT_FALSE(doc.contains("config"));
    EXPECT_FALSE(doc.contains("secret_template"));

    MCPInstance no_remote = NewMCPInstanceFromRequest({.ServerName = "r"});
    EXPECT_FALSE(ordered_json(no_remote).contains("endpoint_url"));
}

// A listing is written straight to text; it must read as the tree's text does, byte for byte.
TEST(MCPInstanceJSON, WrittenTextIsTheTreesText) {
    MCPInstance full = NewMCPInstanceFromRequest(weatherRequest());
    full.StartedAt = Time::FromUnixNano(1'700'000'000'123'456'789).UTC();
    full.JobID = "mcp-trevask-weather-abcdefgh";
    full.EndpointURL = "http://127.0.0.1:31000";

    MCPInstance hostile = full;
    hostile.ServerName = "quote\" back\\slash \n\t\x01\x7f";
    // Valid two-byte and three-byte UTF-8 comes first, then a byte that never occurs in UTF-8 and
    // a lead byte without its continuation. By default nlohmann's dump throws on such bytes, so
    // the writer and the tree's text must treat them alike.
    hostile.Description = "caf\xc3\xa9 \xe2\x9c\x93 and a lone \xff byte and \xc3 cut";
    hostile.Groups = std::vector<std::string>{"", "\xf0\x9f\x98\x80", "\x1f"};
    hostile.Adapters = std::vector<std::string>{};
    hostile.Config = json{{"z", {{"deep", json::array({1.5, -2, nullptr, "\u00e9"})}}},
                          {"a", "\x02"},
                          {"identifier", "img"}};
    hostile.SecretTemplate = nullptr;

    const std::vector<std::pair<std::string, MCPInstance>> cases = {
        {"empty", MCPInstance{}}, {"full", full}, {"hostile", hostile}};
    // Each instance is written twice: alone, and as an element of the listing, where the writer
    // must also get commas and nesting right. tree collects the same instances for the final
    // comparison.
    std::string listing;
    JSONWriter out(listing);
    out.BeginObject().Key("data").BeginArray();
    ordered_json tree = ordered_json::array();
    for (const auto& [name, instance] : cases) {
        std::string one;
        JSONWriter single(one);
        WriteJSON(single, instance);
        EXPECT_EQ(one, JSONText(ordered_json(instance))) << name;
        WriteJSON(out, instance);
        tree.push_back(instance);
    }
    out.EndArray().Key("success").Bool(true).Key("n").Int(-42).Key("none").Null().EndObject();
    EXPECT_EQ(listing, JSONText(ordered_json{
                           {"data", tree}, {"success", true}, {"n", -42}, {"none", nullptr}}));
}

TEST(ProvisionRequestJSON, OmitsEmptyOptionalMembers) {
    // A false requires_secrets is written, but a false is_trevask_instance is left out, unlike in
    // MCPInstance, which writes both. remote_url is written even when empty.
    EXPECT_EQ(dump(ProvisionRequest{}),
              R"({"server_id":"","server_name":"","remote_url":"","requires_secrets":false,)"
              R"("adapters":null})");
    ProvisionRequest req = weatherRequest();
    ordered_json doc = req;
    EXPECT_EQ(doc["groups"], ordered_json::array({"eng", "ops"}));
    EXPECT_EQ(doc["is_trevask_instance"], true);
    // An empty list that was given stays [], while the unset adapters above are null; the round
    // trip below has to keep that difference.
    EXPECT_EQ(doc["adapters"], ordered_json::array());

    // Parsing into plain json sorts the members, so decoding cannot depend on their order; writing
    // the decoded request brings the original order back.
    auto round_trip = DecodeProvisionRequest(json::parse(doc.dump()));
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(dump(*round_trip), doc.dump());
}

TEST(ContainerJSON, LabelsNullAndTimesAlwaysWritten) {
    EXPECT_EQ(dump(ContainerInfo{}), R"({"labels":null,"created_at":"0001-01-01T00:00:00Z"})");
    ContainerInfo info{.ID = "j",
                       .Name = "j",
                       .Status = "running",
                       .ServerName = "w",
                       .EndpointURL = "http://127.0.0.1:1"};
    EXPECT_EQ(dump(info), R"({"id":"j","name":"j","status":"running","labels":null,)"
                          R"("created_at":"0001-01-01T00:00:00Z","server_name":"w",)"
                          R"("endpoint_url":"http://127.0.0.1:1"})");

    EXPECT_EQ(dump(ContainerStatus{.ID = "j", .Status = "pending"}),
              R"({"id":"j","status":"pending","created_at":"0001-01-01T00:00:00Z"})");
    // The exit code 0 is written here, while the pending job above has no exit_code at all. The
    // member is left out when unset, not when zero, so a successful exit stays visible.
    ContainerStatus full{.ID = "j",
                         .Status = "dead",
                         .StartedAt = Time::FromUnix(1),
                         .ExitedAt = Time::FromUnix(2),
                         .ExitCode = 0,
                         .IPAddress = "10.0.0.1",
                         .Port = 80};
    EXPECT_EQ(dump(full),
              R"({"id":"j","status":"dead","created_at":"0001-01-01T00:00:00Z",)"
              R"("started_at":"1970-01-01T00:00:01Z","exited_at":"1970-01-01T00:00:02Z",)"
              R"("exit_code":0,"ip_address":"10.0.0.1","port":80})");
}

TEST(SecretSpecJSON, InjectionIsAlwaysWritten) {
    // Without a method, injection is still written with an empty one, while the empty name and
    // type and a false required are left out.
    EXPECT_EQ(dump(vault::SecretSpec{}), R"({"injection":{"method":""}})");
    EXPECT_EQ(dump(vault::SecretTemplate{}), "{}");
    vault::SecretSpec secret{.Name = "token",
                             .Type = "api_key",
                             .Required = true,
                             .Adapter = "http",
                             .Injection = {.Method = "env", .EnvName = "TOKEN"}};
    EXPECT_EQ(dump(secret), R"({"name":"token","type":"api_key","required":true,"adapter":"http",)"
                            R"("injection":{"method":"env","env_name":"TOKEN"}})");
}

TEST(MapContainerStatusToHealthStatus, ExactMatchesOnly) {
    // Matching is case-sensitive, so Running does not count as running. It gives unknown, as do
    // complete and the empty status.
    const struct {
        std::string_view in, want;
    } cases[] = {{"running", "healthy"},  {"pending", "starting"}, {"dead", "unhealthy"},
                 {"failed", "unhealthy"}, {"Running", "unknown"},  {"complete", "unknown"},
                 {"", "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mapContainerStatusToHealthStatus(c.in), c.want);
    }
}

TEST(Decode, ReportsTheMemberThatDoesNotFit) {
    // The message names the member by its path, with an index for list elements, as in groups[0].
    // A document that is not an object has no member to name, so the message gives the expected
    // and the found type instead.
    const struct {
        std::string_view doc, want;
    } cases[] = {
        {R"({"server_name": 5})",
         "cannot decode provision request: member \"server_name\" is number, not text"},
        {R"({"config": "x"})",
         "cannot decode provision request: member \"config\" is string, not an object"},
        {R"({"groups": [1]})",
         "cannot decode provision request: member \"groups[0]\" is number, not text"},
        {R"([])", "cannot decode provision request: expected an object, got array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto req = DecodeProvisionRequest(json::parse(c.doc));
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error().Text(), c.want);
    }
    auto inst = DecodeMCPInstance(json::parse(R"({"started_at": "yesterday"})"));
    ASSERT_FALSE(inst);
    EXPECT_NE(inst.error().Text().find("member \"started_at\""), std::string::npos);

    // A null groups or started_at decodes as unset instead of failing. The time keeps its +02:00
    // offset when written again and is not converted to UTC.
    auto nulls = DecodeMCPInstance(json::parse(
        R"({"id": "x", "groups": null, "started_at": null, "last_health_check": "2024-05-01T12:30:05.5+02:00"})"));
    ASSERT_TRUE(nulls) << nulls.error().Text();
    EXPECT_FALSE(nulls->Groups.has_value());
    EXPECT_FALSE(nulls->StartedAt.has_value());
    EXPECT_EQ(ordered_json(*nulls)["last_health_check"], "2024-05-01T12:30:05.5+02:00");
}

}  // namespace
}  // namespace trevask::execution::model
