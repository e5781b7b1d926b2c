/*
 * Builds the stage that attaches cross-origin headers to responses and answers OPTIONS itself. The
 * work is split in two: when the stage is built, gaps in the config are filled from the defaults
 * and the lists are turned into ready header texts; per request, only the Origin is compared and
 * the texts are copied out. The prepared settings live inside the handler and are only read
 * afterwards, so requests share them without locking. Filling the defaults has to come before
 * preparing, which relies on a non-empty origin list.
 */
#include "common/middleware/cors.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace trevask::middleware {
namespace {

// The separator depends on the text built so far, not on the position, so leading empty items
// leave no stray comma: {"", "GET"} gives "GET".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

std::string lowerTrimmed(std::string_view text) {
    // For " Ab " b is 1 and e is 2, so two characters are kept. Blank or empty text gives npos for
    // b, and the conditional below then yields "" without calling substr, which would throw.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string out(b == std::string_view::npos ? "" : text.substr(b, e - b + 1));
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 0x7f.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return out;
}

}  // namespace

CORSConfig DefaultCORSConfig() {
    return CORSConfig{
        .AllowOrigins = {"*"},
        .AllowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"},
        .AllowHeaders = {"Origin", "Content-Type", "Accept", "Authorization", "X-Requested-With",
                         "mcp-session-id"},
        .ExposeHeaders = {"Content-Length", "Content-Type", "WWW-Authenticate", "mcp-Session-Id"},
        .AllowCredentials = true,
        .MaxAge = 86400,
    };
}

namespace {

// The settings the handler answers with, made once.
struct PreparedCORS {
    std::vector<std::string> origins;  // trimmed, lower case
    std::string methods;
    std::string headers;
    std::string expose;
    std::string max_age;
    bool credentials = false;
    bool vary = false;
};

// config with every list left empty, and a max age that is not positive, taken from the
// defaults.
CORSConfig withDefaults(CORSConfig config) {
    // AllowCredentials is left out because a plain bool cannot tell "not set" from "set to false".
    const CORSConfig defaults = DefaultCORSConfig();
    auto orDefault = [](std::vector<std::string>& list, const std::vector<std::string>& fallback) {
        if (list.empty()) {
            list = fallback;
        }
    };
    orDefault(config.AllowOrigins, defaults.AllowOrigins);
    orDefault(config.AllowMethods, defaults.AllowMethods);
    orDefault(config.AllowHeaders, defaults.AllowHeaders);
    orDefault(config.ExposeHeaders, defaults.ExposeHeaders);
    if (config.MaxAge <= 0) {
        config.MaxAge = defaults.MaxAge;
    }
    return config;
}

// Expects a config that went through withDefaults: front() below is undefined on an empty origin
// list.
PreparedCORS prepare(const CORSConfig& config) {
    PreparedCORS p;
    for (const std::string& origin : config.AllowOrigins) {
        p.origins.push_back(lowerTrimmed(origin));
    }
    p.methods = join(config.AllowMethods);
    p.headers = join(config.AllowHeaders);
    p.expose = join(config.ExposeHeaders);
    p.max_age = std::to_string(config.MaxAge);
    p.credentials = config.AllowCredentials;
    // Unless every origin gets "*", the answer depends on the Origin: caches must know.
    p.vary = !(p.origins.front() == "*" && !p.credentials);
    return p;
}

void setCORSHeaders(const PreparedCORS& p, http::RequestContext& c) {
    std::string origin = c.Header("Origin");
    if (!origin.empty()) {
        std::string wanted = lowerTrimmed(origin);
        for (const std::string& allowed : p.origins) {
            if (allowed == "*" || allowed == wanted) {
                bool wildcard = allowed == "*" && !p.credentials;
                // The Origin goes back exactly as received, not as the lower-cased copy used for
                // matching, because browsers compare this header with their own origin byte for
                // byte.
                c.SetHeader("Access-Control-Allow-Origin", wildcard ? "*" : origin);
                break;
            }
        }
    }
    // Added even when the request had no Origin or matched nothing; otherwise a cache could replay
    // that answer, which lacks Access-Control-Allow-Origin, to an origin that is allowed.
    if (p.vary) {
        c.Resp().headers.Add("Vary", "Origin");
    }
    c.SetHeader("Access-Control-Allow-Methods", p.methods);
    c.SetHeader("Access-Control-Allow-Headers", p.headers);
    c.SetHeader("Access-Control-Max-Age", p.max_age);
    if (p.credentials) {
        c.SetHeader("Access-Control-Allow-Credentials", "true");
    }
    // The defaults replace an empty list, but a list such as {""} passes through and joins to an
    // empty text; the header is then omitted.
    if (!p.expose.empty()) {
        c.SetHeader("Access-Control-Expose-Headers", p.expose);
    }
}

}  // namespace

http::Handler CORS(CORSConfig config) {
    return [p = prepare(withDefaults(std::move(config)))](http::RequestContext& c) {
        // Runs before the OPTIONS check and before the rest of the chain, so the early answer
        // below carries the headers too.
        setCORSHeaders(p, c);
        // Tests the method alone, so an OPTIONS request that is not a preflight also ends here and
        // later stages do not see it.
        if (c.Method() == "OPTIONS") {
            c.AbortWithStatus(200);
            return;
        }
        c.Next();
    };
}

}  // namespace trevask::middleware
