/*
 * Runs the rest of the chain inside a try block and turns an exception that leaves it into a
 * recorded error, a log record and an answer. A custom handler sees the crash first and may end
 * the matter; next comes the broken-connection case, which is recorded but neither logged here nor
 * answered; what remains is answered as an internal error. The helpers rethrow the stored
 * exception_ptr, since its type can be examined only by catching it.
 */
#include "common/middleware/recovery.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "common/errors/errors.hpp"
#include "common/middleware/error.hpp"
#include "common/middleware/logger.hpp"

namespace trevask::middleware {
namespace {

// tolower is undefined for negative values other than EOF, hence the unsigned char.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

bool isBrokenPipe(const std::exception_ptr& crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const std::system_error& e) {
        // Compares the error code's own message, not what(), which may carry extra text; "Broken
        // pipe" matches once lowered.
        std::string text = lower(e.code().message());
        return text.find("broken pipe") != std::string::npos ||
               text.find("connection reset by peer") != std::string::npos;
    } catch (...) {
        return false;
    }
}

// The crash as text: the thrown text itself, an error's message, else the thrown type's name.
std::string crashText(const std::exception_ptr& crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const Error& e) {
        return e.Text();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Gives a type only while an exception is being handled. A thrown 42 ends up as "exception
        // of type int".
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) {
            return "unknown exception";
        }
        int status = 0;
        // The demangled name is allocated with malloc, so std::free releases it; on failure it is
        // null and the raw name is used.
        std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        return "exception of type " + std::string(status == 0 ? name.get() : type->name());
    }
}

}  // namespace

http::Handler Recovery(RecoveryConfig config) {
    return [cfg = std::move(config)](http::RequestContext& c) {
        try {
            c.Next();
            return;
        } catch (...) {
            std::exception_ptr crash = std::current_exception();
            // Returning true leaves before Abort and AddError, so the handler must do whatever it
            // needs of those itself.
            if (cfg.CustomRecoveryHandler && cfg.CustomRecoveryHandler(c, crash)) {
                return;
            }
            c.Abort();
            if (cfg.HandleBrokenPipe && isBrokenPipe(crash)) {
                // The client is gone: nothing to answer.
                c.AddError(Error::New("broken pipe"));
                return;
            }
            std::string text = crashText(crash);
            errors::AppError app =
                errors::NewInternalError("An unexpected error occurred", Error::New(text));
            c.AddError(app);

            // Values stored before the crash are still on the request, so its derived logger can
            // be used here.
            const logger::Logger* request_log = GetRequestLogger(c);
            const logger::Logger& log = request_log != nullptr ? *request_log : cfg.Logger;
            log.ErrorCtx(c.Ctx(), "Recovered from a crash in the request chain",
                         {{"error", text}, {"method", c.Method()}, {"path", c.Path()}});

            app.RequestID = GetRequestID(c);
            app.TraceID = TraceIDOf(c);
            c.DiscardBody();
            errors::RespondError(c, app);
        }
    };
}

}  // namespace trevask::middleware
