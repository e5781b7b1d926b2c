// The built binary against hosted servers and peers that misbehave: MCP answers of any bytes,
// concurrent starts of one server, jobs that do not answer, a Nomad that cannot list its jobs,
// bytes that are not HTTP, and more log followers than the service holds.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>

#include "common/core/strings.hpp"
#include "tests/execution/stack_fixture.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The resident size of a process, in KiB; 0 when it cannot be read.
int64_t residentKiB(pid_t pid) {
    // If the process is gone the stream fails to open, the loop never runs and the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The line reads like "VmRSS:   12345 kB": dropping the six characters of the label
            // leaves a number that stoll reads past the blanks and up to the unit.
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

// Whether every line of a metrics page is a comment or a sample of the text format: a metric
// name, labels in braces whose values are quoted with escapes, a space and a number.
bool metricsParse(const std::string& page) {
    // Digits are allowed except in first place. The cast matters because isalpha and isdigit are
    // undefined for negative char values, which bytes above 0x7F can be.
    auto nameChar = [](char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
               (!first && std::isdigit(static_cast<unsigned char>(c)));
    };
    // Walks the line with a single index: name, optional label block, one space, then the value up
    // to the end of the line.
    auto sample = [&](std::string_view line) {
        size_t i = 0;
        while (i < line.size() && nameChar(line[i], i == 0)) {
            i++;
        }
        if (i == 0) {
            return false;
        }
        // Only a '}' outside quotes ends the block, so a label value may contain braces. It checks
        // quoting and closure, not the label names or commas.
        if (i < line.size() && line[i] == '{') {
            bool quoted = false;
            for (i++; i < line.size() && (quoted || line[i] != '}'); i++) {
                // Skips the escaped character, so that \" inside a value does not end the quotes.
                if (quoted && line[i] == '\\') {
                    i++;
                } else if (line[i] == '"') {
                    quoted = !quoted;
                }
            }
            // The line ended inside the braces or inside an open quote.
            if (i >= line.size()) {
                return false;
            }
            i++;
        }
        if (i >= line.size() || line[i] != ' ') {
            return false;
        }
        std::string_view value = line.substr(i + 1);
        char* end = nullptr;
        // strtod needs a terminating null, which a string_view does not promise, hence the copy.
        const std::string text(value);
        std::strtod(text.c_str(), &end);
        // The number must use up all the remaining text, so "1 2" fails. The empty check is needed
        // because strtod then consumes nothing and end would equal the end of the text.
        return !text.empty() && end == text.c_str() + text.size();
    };
    // A page that ends in a newline may yield an empty last piece, which is skipped like the HELP
    // and TYPE lines.
    for (const std::string& line : Split(page, "\n")) {
        if (line.empty() || line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            continue;
        }
        if (!sample(line)) {
            ADD_FAILURE() << "not a sample: " << line;
            return false;
        }
    }
    return IsValidUTF8(page);
}

// Adds request helpers to the stack fixture. A test calls start() first, since the helpers need a
// service that already answers, and ends it with terminate().
class HostileTest : public StackTest {
 protected:
    std::unique_ptr<Process> start(devstack::ServiceSettings settings) {
        // These tests poll quickly and send bursts from one client, which a rate limiter could
        // answer with 429.
        settings.rate_limit = false;
        auto service = startService(std::move(settings));
        // EXPECT is used because ASSERT cannot return from a function that has a result; a failed
        // start is recorded and the process is still handed back.
        EXPECT_TRUE(awaitServing(*service) && awaitReady()) << service->Stdout();
        return service;
    }

    // Derives each field from the name: "weather" gives server_id "s-weather" and image
    // "ghcr.io/acme/weather:1". The Result lets callers tell a transport failure from an HTTP
    // status.
    Result<http::ClientResponse> create(const std::string& server) {
        json body = {{"server_id", "s-" + server},
                     {"server_name", server},
                     {"is_trevask_instance", true},
                     {"config", {{"identifier", "ghcr.io/acme/" + server + ":1"}}}};
        return client_.Post(Context::Background(), url("/v1/instances"), body.dump(), bearer());
    }

    // True for any 201, which the service also answers when the server already runs, so it does
    // not prove that a new job was launched.
    bool created(const std::string& server) {
        auto answer = create(server);
        EXPECT_TRUE(answer && answer->status == 201) << (answer ? answer->body : "");
        return answer && answer->status == 201;
    }

    // A /v1 answer's body, which must be valid UTF-8 JSON with a success member; null when not.
    json getJSON(const std::string& path) {
        auto resp = client_.Get(Context::Background(), url(path), bearer());
        if (!resp || resp->status != 200 || !IsValidUTF8(resp->body)) {
            // This marks the test as failed even when called from an eventually() poll: a single
            // bad answer counts, whatever later polls return.
            ADD_FAILURE() << path << ": " << (resp ? resp->body : resp.error().Text());
            return json();
        }
        json doc = json::parse(resp->body, nullptr, false);
        // is_object() has to come first, because indexing an array or a discarded value by key
        // throws.
        EXPECT_TRUE(doc.is_object() && doc["success"] == true) << resp->body;
        return doc;
    }
};

// One instance lives through all the cases. Each round swaps in a bad answer, waits until a probe
// has recorded an error, and then checks that the process, the JSON views and the metrics page
// still work.
TEST_F(HostileTest, NoAnswerOfAHostedServerHurtsTheService) {
    // Each round waits for a fresh probe, so the short interval keeps the loop quick. The 300 ms
    // timeout also bounds a probe of the endless stream.
    auto service = start({.mcp_probe_interval = "50ms", .mcp_timeout = "300ms"});
    ASSERT_TRUE(created("weather"));
    std::string job, alloc;
    ASSERT_TRUE(runningInstance("weather", job, alloc));
    // The first, well-behaved probe: the service holds a record for the instance.
    ASSERT_TRUE(
        eventually([&] { return getJSON("/v1/instances/" + job)["data"].contains("mcp"); }, 100ms))
        << service->Stdout();
    // Taken after the first good probe, so start-up memory is not counted. Growth is later held
    // under 48 * 1024 KiB, that is 48 MiB, far less than the 256 MiB answer would take if it were
    // kept whole.
    const int64_t resident_before = residentKiB(service->Pid());

    // Stops inside an open string: the large case adds 256u << 20 = 268,435,456 filler bytes to
    // it.
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":")";
    const struct {
        std::string name;
        sim::RawMCPAnswer answer;
    } cases[] = {
        {"an error whose message is a number",
         {.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":42}})"}},
        {"not JSON", {.body = "<html>surely not JSON</html>"}},
        {"200,000 levels of nesting",
         {.body = std::string(200000, '[') + std::string(200000, ']')}},
        {"a 256 MiB answer", {.body = head, .filler_bytes = 256u << 20}},
        {"an event stream that never ends",
         {.content_type = "text/event-stream",
          .body = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
          .endless = true}},
        {"invalid UTF-8 in serverInfo",
         {.body = std::string(R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"a)") +
                  "\xff\xfe" + R"("}}})"}},
        {"control characters in serverInfo",
         {.body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                  R"("serverInfo":{"name":"bell\u0007\u001b[2J","version":"1\n2"}}})"}},
        {"tools that are not objects",
         {.session = "s-1",
          .body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                  R"("tools":[1,"two",null]}})"}},
        {"results of the wrong types",
         {.body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":7,"serverInfo":[],)"
                  R"("capabilities":"all"}})"}},
        {"a result that is not an object", {.body = R"({"jsonrpc":"2.0","id":1,"result":"ok"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves an error in the record, so waiting for an error alone would
        // succeed at once. The time of the last check has to change as well.
        const std::string before =
            getJSON("/v1/instances/" + job)["data"]["mcp"].value("checked_at", "");
        stack_->Nomad().SetHealth(alloc, {.mcp = sim::MCPAnswer::kRaw, .raw = c.answer});
        // The next probe after this answer records an error.
        json mcp;
        ASSERT_TRUE(eventually(
            [&] {
                mcp = getJSON("/v1/instances/" + job)["data"]["mcp"];
                return mcp.value("checked_at", "") != before && mcp.contains("error");
            },
            100ms))
            << mcp.dump() << service->Stdout();
        // A zero wait only asks whether the process has exited, without blocking the loop.
        ASSERT_FALSE(service->Wait(0ms)) << "the service ended:\n" << service->Stderr();

        json health = getJSON("/v1/admin/instances/health");
        ASSERT_TRUE(health["data"]["instances"].is_array());
        // Without this flag the loop would pass when the instance is missing from the list.
        bool found = false;
        for (const json& entry : health["data"]["instances"]) {
            if (entry["instance_id"] == job) {
                found = true;
                EXPECT_TRUE(entry["mcp"].contains("error")) << entry.dump();
            }
        }
        EXPECT_TRUE(found) << health.dump();
        EXPECT_TRUE(getJSON("/v1/instances")["data"].is_array());
        auto metrics = client_.Get(Context::Background(), url("/metrics"));
        ASSERT_TRUE(metrics && metrics->status == 200);
        EXPECT_TRUE(metricsParse(metrics->body));
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory aside: the bound holds for the real build.
    EXPECT_LT(residentKiB(service->Pid()) - resident_before, 48 * 1024);
#else
    (void)resident_before;
#endif
    terminate(*service);
}

// All ten callers get 201, whether or not their request caused the launch; the job count at the
// end shows that only one did.
TEST_F(HostileTest, ConcurrentStartsOfOneServerLaunchOnce) {
    auto service = start({});
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 10; i++) {
        // std::launch::async gives each request its own thread. A deferred task would run only at
        // get(), one after another, and nothing would overlap.
        answers.push_back(std::async(std::launch::async, [this] {
            auto created = create("weather");
            // 0 stands for no HTTP answer, which then fails the comparison with 201.
            return created ? created->status : 0;
        }));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get(), 201);
    }
    std::string job, alloc;
    ASSERT_TRUE(runningInstance("weather", job, alloc));
    // Once it runs, a start finds it.
    auto again = create("weather");
    ASSERT_TRUE(again && again->status == 201);
    EXPECT_EQ(json::parse(again->body)["data"]["status"], "running") << again->body;
    EXPECT_EQ(jobsOf("weather").size(), 1u);
    terminate(*service);
}

TEST_F(HostileTest, AStartBesideAJobThatDoesNotAnswerLaunchesAnother) {
    auto service = start({});
    ASSERT_TRUE(created("weather"));
    std::string job, alloc;
    ASSERT_TRUE(runningInstance("weather", job, alloc));
    // Once its launch has ended, the job stays "running" in Nomad, but its instance no longer
    // answers its health check.
    ASSERT_TRUE(awaitRecord(*service, "nomad job started successfully"));
    // Only the health answer changes; Nomad still lists the job as running, so the start has to
    // discover the problem by checking the instance itself.
    stack_->Nomad().SetHealth(alloc, {.then = 503});
    auto created = create("weather");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;
    // "provisioning" shows that a new launch began; reusing the old job would have answered
    // "running".
    EXPECT_EQ(json::parse(created->body)["data"]["status"], "provisioning") << created->body;
    // A failed check of a listed job is logged and the launch goes ahead, whereas a failed job
    // listing refuses the start, as the next test shows.
    EXPECT_TRUE(awaitRecord(*service, "failed to check existing Nomad jobs"));
    EXPECT_TRUE(eventually([&] { return jobsOf("weather").size() == 2; })) << service->Stdout();
    terminate(*service);
}

TEST_F(HostileTest, AStartWhileNomadCannotListItsJobsIsRefused) {
    auto service = start({});
    // Switched on only after start() has seen the service ready, so that the failure meets the
    // create request and not the start-up.
    stack_->Nomad().FailJobList(true);
    auto created = create("weather");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 503) << created->body;
    json error = json::parse(created->body)["error"];
    EXPECT_EQ(error["type"], "service_unavailable");
    EXPECT_EQ(error["message"], "Nomad unavailable, try again");
    // Listing is restored before the jobs are counted; none may have been launched by the refused
    // request.
    stack_->Nomad().FailJobList(false);
    EXPECT_TRUE(jobsOf("weather").empty());
    terminate(*service);
}

TEST_F(HostileTest, BytesThatCannotBeginARequestAreRefusedAsTheyArrive) {
    auto service = start({});
    // The start of a TLS ClientHello, sent to the plain HTTP port. The read timeout is far off:
    // an answer that comes before it was not waited for.
    const std::string client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // A TLS handshake, a space before the method and a control byte inside it. None ends its
    // header block, so a server that waited for complete headers would not answer yet. The
    // ClientHello holds null bytes, hence its explicit length of 11.
    for (const std::string& bytes :
         {client_hello, std::string(" GET / HTTP/1.1\r\n"), std::string("G\x01T / HTTP/1.1\r\n")}) {
        RawSocket s(port_);
        ASSERT_TRUE(s.Connected() && s.Send(bytes));
        std::string reply = s.Read(10s);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
        // After the 400 the service must also close the connection, as the rest of the bytes
        // cannot be framed as requests.
        EXPECT_TRUE(s.PeerClosed());
    }
    // A request that arrives slowly is still served.
    RawSocket slow(port_);
    // "GE" is a valid beginning of a method, so the service has to keep waiting instead of
    // refusing it like the inputs above.
    ASSERT_TRUE(slow.Send("GE"));
    ASSERT_TRUE(slow.Send("T /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(slow.Read(10s, "OK").starts_with("HTTP/1.1 200 OK\r\n"));
    terminate(*service);
}

TEST_F(HostileTest, LogFollowersBeyondTheLimitAreRefused) {
    auto service = start({});
    ASSERT_TRUE(created("weather"));
    std::string job, alloc;
    ASSERT_TRUE(runningInstance("weather", job, alloc));
    const std::string request = "GET /v1/instances/" + job +
                                "/logs?follow=true&tail=0 HTTP/1.1\r\nHost: x\r\n"
                                "Authorization: Bearer " +
                                stack_->Token() + "\r\n\r\n";
    // Holding the sockets keeps the streams open; removing one from the vector closes its
    // connection.
    std::vector<std::unique_ptr<RawSocket>> followers;
    for (int i = 0; i < 64; i++) {
        auto s = std::make_unique<RawSocket>(port_);
        ASSERT_TRUE(s->Connected() && s->Send(request));
        // Reading to the end of the headers confirms that this stream was admitted before the next
        // is opened, so the 64 places are surely taken when the 65th request arrives.
        ASSERT_TRUE(s->Read(10s, "\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << i;
        followers.push_back(std::move(s));
    }
    RawSocket refused(port_);
    ASSERT_TRUE(refused.Send(request));
    // "}}" closes the error object and the document, so the read can stop there without waiting
    // for the connection to end.
    std::string reply = refused.Read(10s, "}}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    EXPECT_NE(reply.find(R"("type":"service_unavailable")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("message":"too many log streams")"), std::string::npos) << reply;

    // A follower that leaves gives its place back.
    followers.pop_back();
    EXPECT_TRUE(eventually(
        [&] {
            // The service may take a moment to notice the departure, so each poll tries again on a
            // new socket. A refused attempt simply returns false.
            RawSocket again(port_);
            return again.Send(request) &&
                   again.Read(10s, "\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n");
        },
        100ms));
    followers.clear();
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing
