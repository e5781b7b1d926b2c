/*
 * Sends requests through Recovery, RequestLogger and CORS, in that order, and checks the one
 * "Request completed" record and the request ID that come out. The ID is taken from the
 * X-Request-ID header or made new, and it appears in the response, in the completion record and in
 * what handlers log through the request's logger. The fixture's capture is shared by the requests
 * of one test, so a test that counts records over several requests has to clear it in between.
 */
#include "common/middleware/logger.hpp"

#include <gtest/gtest.h>

#include "common/middleware/cors.hpp"
#include "common/middleware/recovery.hpp"
#include "tests/middleware/chain.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::middleware {
namespace {

using testing::Serve;

class RequestLoggerTest : public ::testing::Test {
 protected:
    void SetUp() override {
        router_->Use(Recovery({}));
        // Placed before CORS, so that a preflight which CORS answers by itself still gets a
        // record.
        router_->Use(RequestLogger({.SkipPaths = {"/health"}, .Logger = log_}));
        router_->Use(CORS({}));
        router_->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
        router_->GET("/v1/instances", [](http::RequestContext& c) {
            // Handlers log through the request's logger.
            GetRequestLogger(c)->Info("Listing instances");
            c.String(200, GetRequestID(c) + "|" + GetOperation(c));
        });
        router_->GET("/silent", [](http::RequestContext&) {});
        router_->GET("/crash", [](http::RequestContext& c) -> void {
            c.String(200, "half");
            throw std::runtime_error("nil map");
        });
    }

    // The one "Request completed" line, raw, to check the order of its fields.
    std::string completedLine() const {
        std::string text = capture_->Text();
        size_t at = text.find("\"Request completed\"");
        EXPECT_NE(at, std::string::npos);
        size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return text.substr(begin, text.find('\n', at) - begin);
    }

    // Must stay above log_, which is built from it; members are initialised in the order of their
    // declaration.
    std::shared_ptr<trevask::testing::LogCapture> capture_ =
        std::make_shared<trevask::testing::LogCapture>();
    logger::Logger log_ = trevask::testing::CaptureLogger(capture_);
    std::shared_ptr<http::Router> router_ = testing::NewRouter();
};

TEST_F(RequestLoggerTest, CompletionRecordFieldsInOrder) {
    http::Headers headers;
    headers.Set("User-Agent", "curl/8.0");
    http::Response resp =
        Serve(*router_, {.path = "/v1/instances", .query = "limit=5&x=%20", .headers = headers});
    ASSERT_EQ(resp.status, 200);
    std::string id = resp.headers.Get("X-Request-ID");
    // 32 hex digits and 4 hyphens.
    ASSERT_EQ(id.size(), 36u) << "a new UUID";
    EXPECT_EQ(resp.body, id + "|GET /v1/instances");

    auto records = capture_->WithMessage("Request completed");
    ASSERT_EQ(records.size(), 1u);
    const auto& rec = records[0];
    EXPECT_EQ(rec["request_id"], id);
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(rec["path"], "/v1/instances");
    EXPECT_EQ(rec["status"], 200);
    EXPECT_EQ(rec["response_size"], resp.body.size());
    // The call sets no remote_addr, so this is the address the test helpers fill in.
    EXPECT_EQ(rec["remote_addr"], "10.0.0.7");
    EXPECT_EQ(rec["user_agent"], "curl/8.0");
    // Logged as it was sent, with %20 not decoded.
    EXPECT_EQ(rec["query"], "limit=5&x=%20");
    EXPECT_TRUE(rec.contains("latency"));

    // The order is checked on the raw text, since a parsed object need not keep it.
    std::string line = completedLine();
    size_t last = 0;
    for (std::string key : {"method", "path", "status", "latency", "response_size", "remote_addr",
                            "user_agent", "query"}) {
        // The quotes and the colon make this match a key and not a value or a part of a longer
        // name.
        size_t at = line.find("\"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key << " out of order in " << line;
        last = at;
    }
    auto handler_records = capture_->WithMessage("Listing instances");
    ASSERT_EQ(handler_records.size(), 1u);
    EXPECT_EQ(handler_records[0]["request_id"], id);
}

TEST_F(RequestLoggerTest, GivenRequestIDIsKeptAndNoQueryMeansNoQueryField) {
    http::Headers headers;
    headers.Set("X-Request-ID", "abc-123");
    http::Response resp = Serve(*router_, {.path = "/v1/instances", .headers = headers});
    EXPECT_EQ(resp.headers.Get("X-Request-ID"), "abc-123");
    // Covers the handler's own record as well as the completion record.
    for (const auto& rec : capture_->Records()) {
        EXPECT_EQ(rec["request_id"], "abc-123") << rec.dump();
    }
    EXPECT_FALSE(capture_->WithMessage("Request completed")[0].contains("query"));
}

TEST_F(RequestLoggerTest, SkipPathGetsNoIDAndNoRecord) {
    // The query shows that only the path is compared with the skip list.
    http::Response resp = Serve(*router_, {.path = "/health", .query = "full=1"});
    EXPECT_EQ(resp.body, "OK");
    EXPECT_FALSE(resp.headers.Has("X-Request-ID"));
    EXPECT_TRUE(capture_->Records().empty());
}

// A size of -1 means that nothing was written by the time of the record, and 0 that an answer
// without a body was. The -2 is a marker of this table alone and stands for the real size of the
// body.
TEST_F(RequestLoggerTest, StatusAndSizeOfUnusualAnswers) {
    const struct {
        std::string method, path;
        int status;
        int64_t size;
    } cases[] = {
        {"OPTIONS", "/v1/instances", 200, 0},  // preflight answered by CORS, no body
        {"GET", "/silent", 200, -1},           // nothing written
        {"GET", "/nope", 404, -1},             // the router writes its text after the stages
        {"GET", "/crash", 500, -2},            // answered by recovery; size checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        capture_->Clear();
        http::Response resp = Serve(*router_, {.method = c.method, .path = c.path});
        EXPECT_EQ(resp.status, c.status);
        auto records = capture_->WithMessage("Request completed");
        ASSERT_EQ(records.size(), 1u) << "one record, also for a crash";
        EXPECT_EQ(records[0]["status"], c.status);
        // For /crash the size is that of the 500 answer and not the 4 bytes of "half", so the
        // record has to be made after Recovery has replaced the response.
        EXPECT_EQ(records[0]["response_size"], c.size == -2 ? int64_t(resp.body.size()) : c.size);
    }
}

}  // namespace
}  // namespace trevask::middleware
