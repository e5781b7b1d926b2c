/*
 * Turns application errors into generic Error values and back into HTTP answers. AppError and
 * ValidationErr travel as payloads of an Error; the Get functions and BuildErrorEnvelope look them
 * up in the chain with As, and RespondError writes the resulting envelope. A chain without an
 * AppError is treated as an internal error with status 500.
 */
#include "common/errors/errors.hpp"

#include "common/http/router.hpp"

namespace trevask::errors {

std::string AppError::Error() const {
    if (!Cause) {
        return Message;
    }
    return Message + ": " + Cause.Text();
}

int AppError::StatusCode() const {
    // An explicit Status wins over the map, so a validation_error can answer 422 instead of 400.
    if (Status != 0) {
        return Status;
    }
    auto it = HTTPStatusMap.find(Type);
    return it == HTTPStatusMap.end() ? 500 : it->second;
}

AppError::operator trevask::Error() const {
    std::vector<trevask::Error> causes;
    if (Cause) {
        causes.push_back(Cause);
    }
    // Error() is the method here; inside the struct its name hides the class, hence the qualified
    // trevask::Error.
    return trevask::Error::WithPayload(*this, Error(), std::move(causes));
}

ValidationErr& ValidationErr::AddField(std::string field, std::string message) {
    // The map is created with the first field, so FieldErrors stays empty, not an empty map, when
    // none is added.
    if (!FieldErrors) {
        FieldErrors.emplace();
    }
    (*FieldErrors)[std::move(field)] = std::move(message);
    return *this;
}

// The payload is not an AppError, so GetStatusCode finds none and answers 500 unless the chain
// also holds one. GetFieldErrors does find it.
ValidationErr::operator trevask::Error() const {
    return trevask::Error::WithPayload(*this, Message);
}

AppError NewInternalError(std::string message, trevask::Error cause) {
    return AppError{.Type = ErrorTypeInternal, .Message = std::move(message), .Cause = cause};
}

AppError NewValidationError(std::string message, std::optional<FieldErrorMap> field_errors) {
    return AppError{.Type = ErrorTypeValidation,
                    .Message = std::move(message),
                    .FieldErrors = std::move(field_errors)};
}

AppError NewNotFoundError(std::string_view resource) {
    return AppError{.Type = ErrorTypeNotFound, .Message = std::string(resource) + " not found"};
}

ErrorType GetErrorType(const trevask::Error& err) {
    const AppError* app = As<AppError>(err);
    return app != nullptr ? app->Type : ErrorTypeInternal;
}

int GetStatusCode(const trevask::Error& err) {
    const AppError* app = As<AppError>(err);
    return app != nullptr ? app->StatusCode() : 500;
}

std::optional<nlohmann::json> GetErrorDetails(const trevask::Error& err) {
    const AppError* app = As<AppError>(err);
    return app != nullptr ? app->Details : std::nullopt;
}

std::optional<FieldErrorMap> GetFieldErrors(const trevask::Error& err) {
    // An AppError without field errors does not end the search; a ValidationErr elsewhere in the
    // chain can still supply them.
    if (const AppError* app = As<AppError>(err); app != nullptr && app->FieldErrors) {
        return app->FieldErrors;
    }
    if (const ValidationErr* v = As<ValidationErr>(err)) {
        return v->FieldErrors;
    }
    return std::nullopt;
}

ErrorEnvelope BuildErrorEnvelope(const trevask::Error& err) {
    const AppError* app = As<AppError>(err);
    // Declared outside the if because app may point to it until the function returns.
    AppError fallback;
    if (app == nullptr) {
        fallback = NewInternalError(err.Text(), err);
        app = &fallback;
    }
    // Uses Message, not Error(), which would append the text of the cause to what the client sees.
    nlohmann::json body = {{"type", app->Type}, {"message", app->Message}};
    if (!app->RequestID.empty()) {
        body["request_id"] = app->RequestID;
    }
    if (!app->TraceID.empty()) {
        body["trace_id"] = app->TraceID;
    }
    if (app->Details) {
        body["details"] = *app->Details;
    }
    if (app->FieldErrors) {
        body["field_errors"] = *app->FieldErrors;
    }
    return ErrorEnvelope{.status = app->StatusCode(),
                         .body = {{"success", false}, {"error", std::move(body)}}};
}

void RespondError(http::RequestContext& c, const trevask::Error& err) {
    // Nothing is written for an absent error, so the caller must still send its own answer.
    if (!err) {
        return;
    }
    ErrorEnvelope envelope = BuildErrorEnvelope(err);
    c.JSON(envelope.status, envelope.body);
}

void RespondJSON(http::RequestContext& c, int status, nlohmann::json data,
                 std::optional<nlohmann::json> metadata) {
    nlohmann::json body = {{"success", true}, {"data", std::move(data)}};
    if (metadata) {
        body["metadata"] = std::move(*metadata);
    }
    c.JSON(status, body);
}

}  // namespace trevask::errors
