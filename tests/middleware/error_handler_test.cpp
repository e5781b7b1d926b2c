/*
 * Checks how the ErrorHandler stage turns an error recorded on the request context into a status,
 * a JSON body and a "Request error" log record. serveWith stacks RequestLogger, a stage that can
 * set a span, ErrorHandler and a POST handler, then sends one request through them. The handler
 * writes a body and records its errors; ErrorHandler acts once control comes back to it, and
 * RequestLogger logs the final status after that. A fixture's log output accumulates across calls
 * to serveWith.
 */
#include "common/middleware/error.hpp"

#include <gtest/gtest.h>

#include "common/core/trace_context.hpp"
#include "common/errors/errors.hpp"
#include "common/middleware/logger.hpp"
#include "tests/middleware/chain.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::middleware {
namespace {

using nlohmann::json;
using testing::Serve;

class ErrorHandlerTest : public ::testing::Test {
 protected:
    http::Response serveWith(ErrorHandlerConfig config, Error recorded, bool with_span = false) {
        // Replaces the caller's logger, so the error record and the completion record land in the
        // same capture.
        config.Logger = log_;
        auto r = testing::NewRouter();
        r->Use(RequestLogger({.Logger = log_}));
        r->Use([with_span](http::RequestContext& c) {
            if (with_span) {
                SpanContext span;
                // These bytes appear in the answer as 32 lower-case hex digits, two per byte:
                // 0x0a, 0xf7 gives "0af7".
                span.trace_id = {0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd,
                                 0x84, 0x48, 0xeb, 0x21, 0x1c, 0x80, 0x31, 0x9c};
                span.span_id = {0xb7, 0xad, 0x6b, 0x71, 0x69, 0x20, 0x33, 0x31};
                // The context has to be replaced before Next, so that the span is there for the
                // stages further in.
                c.SetCtx(WithValue(c.Ctx(), kSpanContextKey, span));
            }
            c.Next();
        });
        // Added after RequestLogger and therefore inside it; in the reverse order the completion
        // record would be written before the error status was set.
        r->Use(ErrorHandler(std::move(config)));
        r->POST("/v1/instances", [recorded](http::RequestContext& c) {
            // Written before the errors are recorded, so the final body shows whether the stage
            // replaced an existing answer or left it alone.
            c.String(200, "to be replaced");
            // A default-constructed Error tests false, which gives the case of a request without
            // errors.
            if (recorded) {
                c.AddError(recorded);
                // Shows that the first recorded error decides the answer.
                c.AddError(Error::New("second error, ignored"));
            }
        });
        http::Headers headers;
        headers.Set("X-Request-ID", "req-1");
        headers.Set("User-Agent", "test-agent");
        return Serve(*r, {.method = "POST", .path = "/v1/instances", .headers = headers});
    }

    // Must precede log_, whose initialiser reads it.
    std::shared_ptr<trevask::testing::LogCapture> capture_ =
        std::make_shared<trevask::testing::LogCapture>();
    logger::Logger log_ = trevask::testing::CaptureLogger(capture_);
};

// Fills both the parts shown to clients and those held back in release mode. Message and Cause are
// joined when printed: "Instance exists: nomad said 409".
errors::AppError conflict() {
    errors::AppError e = {.Type = errors::ErrorTypeConflict,
                          .Message = "Instance exists",
                          .Details = json{{"job_id", "mcp-trevask-a-1"}},
                          .FieldErrors = errors::FieldErrorMap{{"server_name", "taken"}},
                          .Cause = Error::New("nomad said 409")};
    return e;
}

TEST_F(ErrorHandlerTest, DebugShowsTheErrorTextStackAndDetails) {
    http::Response resp = serveWith({.Debug = true}, conflict(), /*with_span=*/true);
    EXPECT_EQ(resp.status, 409);
    // Checked on the raw text because parsing loses member order: "success" has to come before
    // "error".
    ASSERT_TRUE(resp.body.starts_with(R"({"success":false,"error":{)")) << resp.body;
    json body = json::parse(resp.body);
    const json& e = body["error"];
    EXPECT_EQ(e["type"], "conflict");
    EXPECT_EQ(e["message"], "Instance exists: nomad said 409");
    EXPECT_EQ(e["request_id"], "req-1");
    EXPECT_EQ(e["trace_id"], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(e["operation"], "POST /v1/instances");
    EXPECT_EQ(e["field_errors"], json({{"server_name", "taken"}}));
    EXPECT_EQ(e["details"], json({{"job_id", "mcp-trevask-a-1"}}));
    EXPECT_FALSE(e["stack"].get<std::string>().empty());

    auto records = capture_->WithMessage("Request error");
    ASSERT_EQ(records.size(), 1u);
    const json& rec = records[0];
    EXPECT_EQ(rec["error_type"], "conflict");
    EXPECT_EQ(rec["error"], "Instance exists: nomad said 409");
    EXPECT_EQ(rec["status_code"], 409);
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["path"], "/v1/instances");
    EXPECT_EQ(rec["operation"], "POST /v1/instances");
    EXPECT_EQ(rec["client_ip"], "10.0.0.7");
    // The duration varies from run to run, so just its type is checked.
    EXPECT_TRUE(rec["duration_ms"].is_number_integer());
    EXPECT_EQ(rec["user_agent"], "test-agent");
    EXPECT_EQ(rec["request_id"], "req-1");
    EXPECT_EQ(rec["trace_id"], "0af7651916cd43dd8448eb211c80319c");
    // The completion record sees the error answer.
    EXPECT_EQ(capture_->WithMessage("Request completed")[0]["status"], 409);
}

// DefaultMessage replaces the whole text, cause included; without it the error text is shown even
// outside debug mode. Field errors stay in both cases.
TEST_F(ErrorHandlerTest, ReleaseModeHidesDetailsAndStack) {
    const struct {
        std::string name;
        ErrorHandlerConfig config;
        std::string message;
    } cases[] = {
        {"error text", {}, "Instance exists: nomad said 409"},
        {"default message", {.DefaultMessage = "Something went wrong"}, "Something went wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json e = json::parse(serveWith(c.config, conflict()).body)["error"];
        EXPECT_EQ(e["message"], c.message);
        EXPECT_FALSE(e.contains("details"));
        EXPECT_FALSE(e.contains("stack"));
        // No span is set in this test, so there is no trace id to report.
        EXPECT_FALSE(e.contains("trace_id"));
        EXPECT_EQ(e["field_errors"], json({{"server_name", "taken"}}));
    }
}

// An error that is no AppError carries no type of its own and is answered as "internal_error" with
// status 500.
TEST_F(ErrorHandlerTest, PlainErrorsAreInternal) {
    http::Response resp = serveWith({}, Error::New("write: broken pipe"));
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(json::parse(resp.body)["error"]["type"], "internal_error");
}

TEST_F(ErrorHandlerTest, NoErrorOrCustomHandlerLeavesTheAnswerAlone) {
    EXPECT_EQ(serveWith({}, Error()).body, "to be replaced");
    Error seen;
    http::Response custom = serveWith({.CustomErrorHandler =
                                           [&](http::RequestContext&, const Error& err) {
                                               // Returning true marks the error as dealt with: the
                                               // stage then neither rewrites the body nor logs its
                                               // record.
                                               seen = err;
                                               return true;
                                           }},
                                      conflict());
    EXPECT_EQ(custom.body, "to be replaced");
    EXPECT_EQ(errors::GetErrorType(seen), "conflict");
    // The capture spans both requests, so this also covers the one without an error.
    EXPECT_TRUE(capture_->WithMessage("Request error").empty());
}

}  // namespace
}  // namespace trevask::middleware
