/*
 * Lets the rest of the chain run first, then takes the first error it recorded on the request and
 * turns it into one log record and one JSON answer. The request's start time, id, operation and
 * logger are values the request logger stored on the context, each with a fallback for requests it
 * did not handle. The answer is gathered in an ErrorResponse, whose ToJSON fixes the order of the
 * outer members. Exceptions are not caught here, so a crash passes straight through.
 */
#include "common/middleware/error.hpp"

#include "common/core/clock.hpp"
#include "common/core/trace_context.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/core.hpp"
#include "common/middleware/logger.hpp"

namespace trevask::middleware {

// The outer object is ordered, so success precedes error, while Error is a plain json object that
// keeps its keys sorted: message comes before request_id, and that before type, whatever order
// they were set in.
nlohmann::ordered_json ErrorResponse::ToJSON() const {
    return nlohmann::ordered_json{{"success", Success}, {"error", nlohmann::ordered_json(Error)}};
}

std::string TraceIDOf(const http::RequestContext& c) {
    const SpanContext* span = c.Ctx().Value(kSpanContextKey);
    return span != nullptr && span->IsValid() ? span->TraceIDHex() : std::string();
}

http::Handler ErrorHandler(ErrorHandlerConfig config) {
    return [cfg = std::move(config)](http::RequestContext& c) {
        c.Next();
        if (c.Errors().empty()) {
            return;
        }
        // Stays zero when no start time was stored, as for a path the request logger skips;
        // duration_ms is then 0.
        Duration elapsed{};
        if (const Time* start = c.GetAs<Time>(kRequestStartTimeKey)) {
            elapsed = SystemClock().Now().Sub(*start);
        }
        const logger::Logger* request_log = GetRequestLogger(c);
        const logger::Logger& log = request_log != nullptr ? *request_log : cfg.Logger;
        std::string request_id = GetRequestID(c);
        std::string operation = GetOperation(c);
        std::string trace_id = TraceIDOf(c);

        const Error err = c.Errors().front();
        // A custom answer ends the work here: neither the log record nor the JSON body below is
        // produced.
        if (cfg.CustomErrorHandler && cfg.CustomErrorHandler(c, err)) {
            return;
        }
        errors::ErrorType type = errors::GetErrorType(err);
        int status = errors::GetStatusCode(err);
        auto field_errors = errors::GetFieldErrors(err);
        auto details = errors::GetErrorDetails(err);

        // DefaultMessage replaces only the text sent to the client; the log record still carries
        // err.Text().
        std::string message = err.Text();
        std::string stack;
        if (cfg.Debug) {
            stack = logger::CaptureStack();
        } else if (!cfg.DefaultMessage.empty()) {
            message = cfg.DefaultMessage;
        }

        ErrorResponse response;
        response.Error["type"] = type;
        response.Error["message"] = message;
        if (!request_id.empty()) {
            response.Error["request_id"] = request_id;
        }
        if (!trace_id.empty()) {
            response.Error["trace_id"] = trace_id;
        }
        if (!operation.empty()) {
            response.Error["operation"] = operation;
        }
        // Field errors go out in either mode, unlike details and stack, which need Debug.
        if (field_errors) {
            response.Error["field_errors"] = *field_errors;
        }
        if (cfg.Debug && details) {
            response.Error["details"] = *details;
        }
        if (cfg.Debug && !stack.empty()) {
            response.Error["stack"] = stack;
        }

        std::string client_ip = c.ClientIP();
        std::string user_agent = c.Header("User-Agent");
        log.ErrorCtx(c.Ctx(), "Request error",
                     {{"error_type", type},
                      {"error", err.Text()},
                      {"status_code", status},
                      {"method", c.Method()},
                      {"path", c.Path()},
                      {"operation", operation},
                      {"client_ip", client_ip},
                      {"duration_ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                      {"user_agent", user_agent},
                      {"request_id", request_id},
                      {"trace_id", trace_id}});

        // Whatever the chain wrote is replaced by the error answer.
        c.DiscardBody();
        c.AbortWithStatusJSON(status, response.ToJSON());
    };
}

}  // namespace trevask::middleware
