/*
 * Throws different things from a route handler and checks what the recovery stage makes of them:
 * the response the client gets, the error recorded on the request and the log record. Most tests
 * go through crashWith, which builds a fresh router for one request and returns both the response
 * and the recorded errors. The handler there has already written a header and part of a body
 * before it throws, so the tests also show what survives of a half-finished answer.
 */
#include "common/middleware/recovery.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "common/errors/errors.hpp"
#include "common/middleware/logger.hpp"
#include "tests/middleware/chain.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::middleware {
namespace {

using nlohmann::json;
using testing::Serve;

// Recovery with a stage in front of it that reports what was recorded on the request.
struct Recovered {
    http::Response resp;
    std::vector<Error> errors;
};

// The order of the stages matters. The first one reads the errors after Next() returns, when
// Recovery has already caught the exception; placed further in, it would be unwound by the
// exception and out.errors would stay empty. RequestLogger runs inside Recovery.
Recovered crashWith(std::function<void()> thrower, RecoveryConfig config = {}) {
    Recovered out;
    auto r = testing::NewRouter();
    r->Use([&out](http::RequestContext& c) {
        c.Next();
        out.errors = c.Errors();
    });
    r->Use(Recovery(std::move(config)));
    r->Use(RequestLogger({}));
    r->GET("/crash", [thrower](http::RequestContext& c) {
        c.SetHeader("X-Set-Before", "kept");
        c.String(200, "partial answer");
        thrower();
    });
    http::Headers headers;
    headers.Set("X-Request-ID", "req-9");
    out.resp = Serve(*r, {.path = "/crash", .headers = headers});
    return out;
}

TEST(Recovery, CrashIsRecordedAndAnsweredWithTheInternalErrorEnvelope) {
    // A C++ throw can carry a value of any type, so the cases cover types not derived from
    // std::exception too. For a type without a text of its own, the type's name is used.
    const struct {
        std::string name;
        std::function<void()> thrower;
        std::string text;
    } cases[] = {
        {"std::exception", [] { throw std::out_of_range("index 3 out of range"); },
         "index 3 out of range"},
        {"text", [] { throw std::string("plain text"); }, "plain text"},
        {"C string", [] { throw "c text"; }, "c text"},
        {"our Error", [] { throw Error::New("an error value"); }, "an error value"},
        {"anything else", [] { throw 42; }, "exception of type int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recovered got = crashWith(c.thrower);
        EXPECT_EQ(got.resp.status, 500);
        // Parsed on both sides, so key order and spacing do not count. The handler's "partial
        // answer" must be gone, or the body would not parse, while its header is kept below.
        EXPECT_EQ(json::parse(got.resp.body),
                  json::parse(R"({"success": false, "error": {"type": "internal_error",
                      "message": "An unexpected error occurred", "request_id": "req-9"}})"));
        EXPECT_EQ(got.resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(got.resp.headers.Get("X-Set-Before"), "kept");
        ASSERT_EQ(got.errors.size(), 1u);
        EXPECT_EQ(errors::GetErrorType(got.errors[0]), "internal_error");
        // The thrown text is in the recorded error but not in the body above, so the client does
        // not see it.
        EXPECT_EQ(got.errors[0].Text(), "An unexpected error occurred: " + c.text);
    }
}

TEST(Recovery, CrashIsLoggedOnTheRequestLogger) {
    auto capture = std::make_shared<trevask::testing::LogCapture>();
    auto r = testing::NewRouter();
    r->Use(Recovery({}));
    // The capture is given to RequestLogger alone. The record checked below comes from Recovery,
    // so it must have travelled through the logger that was put on the request.
    r->Use(RequestLogger({.Logger = trevask::testing::CaptureLogger(capture)}));
    r->GET("/crash", [](http::RequestContext&) -> void { throw std::logic_error("bug"); });
    Serve(*r, {.path = "/crash"});
    auto records = capture->WithMessage("Recovered from a crash in the request chain");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["error"], "bug");
    EXPECT_EQ(records[0]["path"], "/crash");
    EXPECT_TRUE(records[0].contains("request_id"));
}

TEST(Recovery, BrokenPipeOnlyWhenAskedFor) {
    auto broken = [] { throw std::system_error(std::make_error_code(std::errc::broken_pipe)); };
    Recovered handled = crashWith(broken, {.HandleBrokenPipe = true});
    ASSERT_EQ(handled.errors.size(), 1u);
    EXPECT_EQ(handled.errors[0].Text(), "broken pipe");
    // The body the handler wrote is left as it was, with no error envelope put in its place.
    EXPECT_EQ(handled.resp.body, "partial answer") << "nobody is left to answer";

    Recovered reset = crashWith(
        [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); },
        {.HandleBrokenPipe = true});
    // A reset connection is treated the same way and recorded under the same text.
    EXPECT_EQ(reset.errors[0].Text(), "broken pipe");

    // Without the option a broken pipe is a crash like the others.
    Recovered unhandled = crashWith(broken);
    EXPECT_EQ(unhandled.resp.status, 500);
    EXPECT_EQ(errors::GetErrorType(unhandled.errors[0]), "internal_error");
}

TEST(Recovery, CustomHandlerThatDealtWithTheCrashStopsIt) {
    std::string seen;
    Recovered got =
        crashWith([] { throw std::runtime_error("custom"); },
                  {.CustomRecoveryHandler = [&](http::RequestContext& c, std::exception_ptr crash) {
                      try {
                          // An exception_ptr cannot be read directly; rethrowing it is the way to
                          // get at the message.
                          std::rethrow_exception(crash);
                      } catch (const std::exception& e) {
                          seen = e.what();
                      }
                      c.String(503, " and custom");
                      // True tells Recovery that the crash is dealt with: it records no error and
                      // leaves the response to the handler, whose text is added to what was
                      // already written.
                      return true;
                  }});
    EXPECT_EQ(seen, "custom");
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.resp.body, "partial answer and custom");
}

}  // namespace
}  // namespace trevask::middleware
