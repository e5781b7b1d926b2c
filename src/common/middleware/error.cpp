/*
 * Turns errors that handlers record on a request into one JSON answer and one log record. The
 * stage works on the way back: it lets the rest of the chain finish, then looks at the recorded
 * errors, gathers the request's id, operation, trace id and elapsed time, and offers the first
 * error to the custom handler. If that declines, the error's type and status are worked out once
 * and feed both the record and the answer. The id, operation, start time and logger are those the
 * request logger stored on the request, so they may be absent.
 */
#include "common/middleware/error.hpp"

#include "common/core/clock.hpp"
#include "common/core/trace_context.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/core.hpp"
#include "common/middleware/logger.hpp"

namespace trevask::middleware {

// ordered_json keeps insertion order, which puts "success" first. Error itself is a plain json
// object with sorted keys, so inside it "message" precedes "type" whatever order they were
// assigned in.
nlohmann::ordered_json ErrorResponse::ToJSON() const {
    return nlohmann::ordered_json{{"success", Success}, {"error", nlohmann::ordered_json(Error)}};
}

std::string TraceIDOf(const http::RequestContext& c) {
    const SpanContext* span = c.Ctx().Value(kSpanContextKey);
    return span != nullptr && span->IsValid() ? span->TraceIDHex() : std::string();
}

namespace {

// What the answer and the record of a failed request say about the request itself.
struct RequestFacts {
    // Stays zero when no start time was stored on the request.
    Duration elapsed{};
    std::string request_id;
    std::string operation;
    std::string trace_id;
};

RequestFacts requestFacts(const http::RequestContext& c) {
    RequestFacts facts;
    if (const Time* start = c.GetAs<Time>(kRequestStartTimeKey)) {
        facts.elapsed = SystemClock().Now().Sub(*start);
    }
    facts.request_id = GetRequestID(c);
    facts.operation = GetOperation(c);
    facts.trace_id = TraceIDOf(c);
    return facts;
}

// The stack is captured by the caller, so that it starts at the error handler.
ErrorResponse errorResponse(const ErrorHandlerConfig& cfg, const Error& err, errors::ErrorType type,
                            const RequestFacts& facts, const std::string& stack) {
    // The full text is the starting point; the substitute applies only when debug is off and a
    // default message is configured. The log record uses the error's own text in either case.
    std::string message = err.Text();
    if (!cfg.Debug && !cfg.DefaultMessage.empty()) {
        message = cfg.DefaultMessage;
    }
    ErrorResponse response;
    response.Error["type"] = type;
    response.Error["message"] = message;
    // Unknown facts are left out of the answer instead of being sent as empty strings; the log
    // record keeps them as empty fields.
    if (!facts.request_id.empty()) {
        response.Error["request_id"] = facts.request_id;
    }
    if (!facts.trace_id.empty()) {
        response.Error["trace_id"] = facts.trace_id;
    }
    if (!facts.operation.empty()) {
        response.Error["operation"] = facts.operation;
    }
    // Field errors are sent in every mode, unlike the details and the stack below, which need
    // Debug.
    if (auto field_errors = errors::GetFieldErrors(err)) {
        response.Error["field_errors"] = *field_errors;
    }
    if (auto details = errors::GetErrorDetails(err); cfg.Debug && details) {
        response.Error["details"] = *details;
    }
    if (cfg.Debug && !stack.empty()) {
        response.Error["stack"] = stack;
    }
    return response;
}

// Receives the status as an argument because it runs before the answer is written, when the
// request does not yet carry that status. The duration is cut to whole milliseconds, so 1.9 ms is
// recorded as 1.
void logRequestError(const logger::Logger& log, const http::RequestContext& c, const Error& err,
                     errors::ErrorType type, int status, const RequestFacts& facts) {
    std::string client_ip = c.ClientIP();
    std::string user_agent = c.Header("User-Agent");
    log.ErrorCtx(c.Ctx(), "Request error",
                 {{"error_type", type},
                  {"error", err.Text()},
                  {"status_code", status},
                  {"method", c.Method()},
                  {"path", c.Path()},
                  {"operation", facts.operation},
                  {"client_ip", client_ip},
                  {"duration_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(facts.elapsed).count()},
                  {"user_agent", user_agent},
                  {"request_id", facts.request_id},
                  {"trace_id", facts.trace_id}});
}

}  // namespace

http::Handler ErrorHandler(ErrorHandlerConfig config) {
    return [cfg = std::move(config)](http::RequestContext& c) {
        // An exception leaving the chain passes straight through this stage: nothing below runs,
        // and an outer stage has to deal with it.
        c.Next();
        // With no recorded error the response stays as the chain left it.
        if (c.Errors().empty()) {
            return;
        }
        const RequestFacts facts = requestFacts(c);
        const logger::Logger* request_log = GetRequestLogger(c);
        // Requests without a logger of their own, such as those on paths the request logger skips,
        // fall back to the configured one. Both branches are const lvalues, so the reference binds
        // to the existing logger without a copy.
        const logger::Logger& log = request_log != nullptr ? *request_log : cfg.Logger;

        // Only the first error counts; later ones reach neither the answer nor the record. It is
        // copied because the custom handler gets the request itself and may change it.
        const Error err = c.Errors().front();
        // Returning true ends the work here, without a "Request error" record from this stage.
        // After false, the standard answer replaces any body the custom handler wrote.
        if (cfg.CustomErrorHandler && cfg.CustomErrorHandler(c, err)) {
            return;
        }
        const errors::ErrorType type = errors::GetErrorType(err);
        const int status = errors::GetStatusCode(err);
        // Captured only in debug mode, the one mode in which errorResponse would send it.
        const std::string stack = cfg.Debug ? logger::CaptureStack() : std::string();
        ErrorResponse response = errorResponse(cfg, err, type, facts, stack);
        logRequestError(log, c, err, type, status, facts);

        // Whatever the chain wrote is replaced by the error answer.
        c.DiscardBody();
        c.AbortWithStatusJSON(status, response.ToJSON());
    };
}

}  // namespace trevask::middleware
