/*
 * Checks how errors turn into HTTP status codes and JSON envelopes, and how an error's cause chain
 * is searched for its type, details and field errors. The envelope tests run a responder against a
 * throwaway context and compare the status, header and exact body text it leaves, with no server
 * involved. The inspection tests call the getters directly on absent, plain and wrapped errors.
 * The success envelope is checked last, with and without metadata.
 */
#include "common/errors/errors.hpp"

#include <gtest/gtest.h>

#include "common/http/router.hpp"

namespace trevask::errors {
namespace {

using nlohmann::json;

// Runs one responder against a bare request context and returns what it wrote.
template <class Fn>
http::Response respond(Fn&& fn) {
    // The context is built over these locals, so what fn writes through c is in resp when it is
    // returned. A response nobody touches has status 200, which AbsentErrorWritesNothing depends
    // on.
    http::Router router;
    http::Request req;
    http::Response resp;
    http::RequestContext c(req, resp, router);
    fn(c);
    return resp;
}

TEST(AppError, TextUnwrapAndStatus) {
    Error cause = Error::New("dial tcp: connection refused");
    // With a cause, Error() is the message, then ": ", then the cause's text. The client-facing
    // envelope leaves the cause out, so this longer text is for logs and callers.
    AppError with_cause = NewInternalError("Failed to start instance", cause);
    EXPECT_EQ(with_cause.Error(), "Failed to start instance: dial tcp: connection refused");
    EXPECT_TRUE(with_cause.Unwrap().SameAs(cause));

    Error as_error = with_cause;
    EXPECT_EQ(as_error.Text(), with_cause.Error());
    EXPECT_TRUE(Is(as_error, cause)) << "the cause stays findable through the AppError";

    // The function appends " not found" itself: callers pass the name of the thing, not a
    // sentence.
    EXPECT_EQ(NewNotFoundError("Instance").Error(), "Instance not found");
    EXPECT_EQ(NewNotFoundError("Instance").StatusCode(), 404);
}

// Each row holds an error, the status it must give and the inner "error" object. Where the type is
// not one with a status of its own, as with "teapot", the status falls back to 500 while the type
// text is passed on unchanged.
TEST(ErrorEnvelope, StatusAndBodyByKind) {
    const struct {
        std::string name;
        Error err;
        int status;
        json error;
    } cases[] = {
        {"timeout",
         AppError{.Type = ErrorTypeTimeout, .Message = "slow"},
         504,
         {{"type", "timeout"}, {"message", "slow"}}},
        {"protocol",
         AppError{.Type = ErrorTypeProtocol, .Message = "bad frame"},
         500,
         {{"type", "protocol_error"}, {"message", "bad frame"}}},
        {"unknown kind keeps its name",
         AppError{.Type = "teapot", .Message = "short"},
         500,
         {{"type", "teapot"}, {"message", "short"}}},
        {"conflict",
         AppError{.Type = ErrorTypeConflict, .Message = "exists"},
         409,
         {{"type", "conflict"}, {"message", "exists"}}},
        {"unavailable",
         AppError{.Type = ErrorTypeServiceUnavailable, .Message = "down"},
         503,
         {{"type", "service_unavailable"}, {"message", "down"}}},
        {"plain error",
         Error::New("disk full"),
         500,
         {{"type", "internal_error"}, {"message", "disk full"}}},
        {"wrapped AppError: its message, not the outer text",
         Wrap("failed to look up instance", NewNotFoundError("Instance")),
         404,
         {{"type", "not_found"}, {"message", "Instance not found"}}},
        {"cause never shown",
         NewInternalError("Failed to list instances", Error::New("secret")),
         500,
         {{"type", "internal_error"}, {"message", "Failed to list instances"}}},
        {"optional members",
         AppError{.Type = ErrorTypeValidation,
                  .Message = "bad input",
                  .Details = json{{"limit", 3}},
                  .FieldErrors = FieldErrorMap{{"server_name", "required"}},
                  .RequestID = "req-1",
                  .TraceID = "0af7651916cd43dd8448eb211c80319c"},
         400,
         {{"type", "validation_error"},
          {"message", "bad input"},
          {"details", {{"limit", 3}}},
          {"field_errors", {{"server_name", "required"}}},
          {"request_id", "req-1"},
          {"trace_id", "0af7651916cd43dd8448eb211c80319c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is asked for directly and then read from the written response, so the getter
        // and the responder cannot drift apart unnoticed.
        EXPECT_EQ(GetStatusCode(c.err), c.status);
        http::Response resp = respond([&](http::RequestContext& ctx) { RespondError(ctx, c.err); });
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
        // Members of a map-built envelope are written in ascending order of their names.
        EXPECT_EQ(resp.body, json({{"error", c.error}, {"success", false}}).dump());
        // Runs for each row, but matters for "cause never shown", the one whose cause carries this
        // word. A plain error has no separate message, so its own text is shown, as "disk full"
        // is.
        EXPECT_EQ(resp.body.find("secret"), std::string::npos);
    }
}

// RespondError does nothing for an empty Error. A handler that calls it without an error therefore
// leaves a blank 200, not a 500.
TEST(ErrorEnvelope, AbsentErrorWritesNothing) {
    http::Response resp = respond([](http::RequestContext& c) { RespondError(c, Error()); });
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_FALSE(resp.headers.Has("Content-Type"));
}

// An absent error and one with no AppError in its chain get the same defaults: "internal_error"
// and 500. Details and field errors come back as empty optionals and As() as null, so callers must
// check before they dereference.
TEST(Inspection, AbsentOrPlainErrors) {
    for (const Error& err : {Error(), Error::New("plain")}) {
        SCOPED_TRACE(err.Text());
        EXPECT_EQ(GetErrorType(err), "internal_error");
        EXPECT_EQ(GetStatusCode(err), 500);
        EXPECT_FALSE(GetErrorDetails(err).has_value());
        EXPECT_FALSE(GetFieldErrors(err).has_value());
        EXPECT_EQ(As<AppError>(err), nullptr);
    }
    // Formatting an Error into Errorf keeps it in the chain as well as in the text, so the getters
    // still reach the AppError and answer 403 rather than the default 500.
    Error wrapped = Errorf("handler: {}", Error(AppError{.Type = ErrorTypeForbidden,
                                                         .Message = "no",
                                                         .Details = json::array({1, 2})}));
    EXPECT_EQ(GetErrorType(wrapped), "forbidden");
    EXPECT_EQ(GetStatusCode(wrapped), 403);
    EXPECT_EQ(GetErrorDetails(wrapped), json::array({1, 2}));
}

TEST(Inspection, FieldErrorsFromAppErrorOrValidationErr) {
    ValidationErr v{.Message = "invalid request"};
    // AddField returns the object for chaining, and a repeated name replaces the earlier text:
    // three calls leave two entries, with "port" holding "bad".
    v.AddField("server_name", "required").AddField("port", "too big").AddField("port", "bad");
    EXPECT_EQ(v.Error(), "invalid request");
    Error chain = Wrap("decode", v);
    EXPECT_EQ(GetFieldErrors(chain), (FieldErrorMap{{"server_name", "required"}, {"port", "bad"}}));
    EXPECT_EQ(As<ValidationErr>(chain)->Errors()->size(), 2u);

    // A present but empty map of an AppError wins over a ValidationErr further down.
    Error app = AppError{
        .Type = ErrorTypeValidation, .Message = "x", .FieldErrors = FieldErrorMap{}, .Cause = v};
    EXPECT_EQ(GetFieldErrors(app), FieldErrorMap{});
    // Without a map of its own, the ValidationErr below is used.
    EXPECT_EQ(GetFieldErrors(NewInternalError("x", v))->size(), 2u);
}

// Compared as exact text, which also fixes the member order: data, metadata, success. Metadata is
// left out when not passed, while an empty array is still written as [].
TEST(RespondJSON, SuccessEnvelope) {
    http::Response plain = respond([](http::RequestContext& c) {
        RespondJSON(c, 201, json{{"id", "a"}});
    });
    EXPECT_EQ(plain.status, 201);
    EXPECT_EQ(plain.body, R"({"data":{"id":"a"},"success":true})");

    http::Response with_meta = respond([](http::RequestContext& c) {
        RespondJSON(c, 200, json::array(), json{{"total", 0}});
    });
    EXPECT_EQ(with_meta.body, R"({"data":[],"metadata":{"total":0},"success":true})");
}

}  // namespace
}  // namespace trevask::errors
