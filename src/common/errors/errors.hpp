#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace trevask::http {
class RequestContext;
}

namespace trevask::errors {

// The kind of an application error, as the API shows it in "type".
using ErrorType = std::string;

inline const ErrorType ErrorTypeValidation = "validation_error";
inline const ErrorType ErrorTypeUnauthorized = "unauthorized";
inline const ErrorType ErrorTypeForbidden = "forbidden";
inline const ErrorType ErrorTypeNotFound = "not_found";
inline const ErrorType ErrorTypeConflict = "conflict";
inline const ErrorType ErrorTypeInternal = "internal_error";
inline const ErrorType ErrorTypeProtocol = "protocol_error";
inline const ErrorType ErrorTypeTimeout = "timeout";
inline const ErrorType ErrorTypeServiceUnavailable = "service_unavailable";

// The HTTP status of each kind; a kind not listed answers 500.
inline const std::map<ErrorType, int, std::less<>> HTTPStatusMap = {
    {ErrorTypeValidation, 400}, {ErrorTypeUnauthorized, 401}, {ErrorTypeForbidden, 403},
    {ErrorTypeNotFound, 404},   {ErrorTypeConflict, 409},     {ErrorTypeInternal, 500},
    {ErrorTypeProtocol, 500},   {ErrorTypeTimeout, 504},      {ErrorTypeServiceUnavailable, 503},
};

using FieldErrorMap = std::map<std::string, std::string>;

// An error a handler reports to the client: a kind, a message for the client, optional details
// and per-field messages, and a cause that is logged but never shown. Travels inside an Error as
// its payload, so it is found with As<AppError> however deeply it was wrapped.
struct AppError {
    ErrorType Type;
    std::string Message;
    std::optional<nlohmann::json> Details;
    std::optional<FieldErrorMap> FieldErrors;
    trevask::Error Cause;
    std::string RequestID;
    std::string TraceID;
    // The HTTP status when it is not the kind's own (a validation_error answered 422 for a
    // request that is well formed but refused); 0 for the kind's.
    int Status = 0;

    // Message alone, or "message: cause" when there is a cause.
    std::string Error() const;
    const trevask::Error& Unwrap() const { return Cause; }
    // The status of Type, 500 for a kind not in HTTPStatusMap.
    int StatusCode() const;

    // The Error that carries this AppError: its text is Error(), its cause Cause.
    operator trevask::Error()
        const;  // NOLINT(google-explicit-constructor): an AppError is an error
};

// A failed validation with per-field messages.
struct ValidationErr {
    std::string Message;
    std::optional<FieldErrorMap> FieldErrors;

    const std::string& Error() const { return Message; }
    const std::optional<FieldErrorMap>& Errors() const { return FieldErrors; }
    // Sets the message of one field, replacing an earlier one; returns *this for chaining.
    ValidationErr& AddField(std::string field, std::string message);

    operator trevask::Error() const;  // NOLINT(google-explicit-constructor)
};

// --- constructors ---
AppError NewInternalError(std::string message, trevask::Error cause);
AppError NewValidationError(std::string message,
                            std::optional<FieldErrorMap> field_errors = std::nullopt);
// "<resource> not found".
AppError NewNotFoundError(std::string_view resource);

// --- inspection of an error chain ---
using trevask::As;
// The kind of the first AppError in the chain; "internal_error" when there is none.
ErrorType GetErrorType(const trevask::Error& err);
// The status of that kind; 500 when there is no AppError.
int GetStatusCode(const trevask::Error& err);
std::optional<nlohmann::json> GetErrorDetails(const trevask::Error& err);
// The AppError's field errors when present, else those of the first ValidationErr.
std::optional<FieldErrorMap> GetFieldErrors(const trevask::Error& err);

// --- envelopes ---

// The error envelope of err and its status: {"error": {"type", "message", and "request_id",
// "trace_id", "details", "field_errors" when present}, "success": false}. A chain without an
// AppError becomes an internal_error whose message is the chain's text.
struct ErrorEnvelope {
    int status = 500;
    nlohmann::json body;
};
ErrorEnvelope BuildErrorEnvelope(const trevask::Error& err);

// Writes the error envelope of err; an absent error writes nothing.
void RespondError(http::RequestContext& c, const trevask::Error& err);

// Writes {"data": data, "metadata": metadata, "success": true}; "metadata" only when given.
void RespondJSON(http::RequestContext& c, int status, nlohmann::json data,
                 std::optional<nlohmann::json> metadata = std::nullopt);

}  // namespace trevask::errors
