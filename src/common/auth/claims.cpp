/*
 * Converts a token's payload between JSON and the Claims record. ClaimsFromJSON binds each member
 * to a field through one JSONReader chain, with custom readers for "aud" and the three times, and
 * looks at the outcome once, at the end. ClaimsToJSON writes the same member names back and leaves
 * out what is empty. The two name lists must stay in step, since a record has to survive the trip
 * out and back unchanged.
 */
#include "common/auth/claims.hpp"

#include <cmath>
#include <string_view>

#include "common/core/json.hpp"

namespace trevask::auth {
namespace {

using nlohmann::json;

// Seconds beyond which a time no longer fits the platform's clock.
constexpr double kMaxSeconds = 253402300799.0;  // 9999-12-31T23:59:59Z

// "aud" is one text or a list of texts.
auto audience(std::vector<std::string>& out) {
    // The reader keeps a reference to the field, so it must run while the Claims record is alive.
    // A returned text is the complaint; nullopt means success.
    return [&out](const json& value) -> std::optional<std::string> {
        if (value.is_string()) {
            // The single element is made first and then filled in place: "api" becomes the list
            // {"api"}.
            out.assign(1, std::string());
            (void)ReadJSONValue(value, out.front());
            return std::nullopt;
        }
        if (!ReadJSONValue(value, out)) {
            return "is not a text or a list of texts";
        }
        return std::nullopt;
    };
}

// A NumericDate: seconds since 1970 as any JSON number; a fraction is dropped.
auto numericDate(std::optional<Time>& out) {
    return [&out](const json& value) -> std::optional<std::string> {
        double seconds = 0;
        if (!value.is_number() || !ReadJSONValue(value, seconds)) {
            return "is not a number";
        }
        // The range is checked before the cast, because converting a double that int64_t cannot
        // hold is undefined. 253402300799 passes; 253402300799.5 is refused, as the fraction is
        // still there at this point.
        if (std::abs(seconds) > kMaxSeconds) {
            return "is not a number of seconds within range";
        }
        // Truncation goes towards zero: 1700000000.9 gives 1700000000 and -1.5 gives -1.
        out = Time::FromUnix(static_cast<int64_t>(std::trunc(seconds)));
        return std::nullopt;
    };
}

}  // namespace

Result<Claims> ClaimsFromJSON(const json& payload) {
    if (!payload.is_object()) {
        return Error::New("claims must be a JSON object");
    }
    Claims c;
    JSONReader in(payload);
    in.Read("iss", c.Issuer)
        .Read("sub", c.Subject)
        .Custom("aud", audience(c.Audience))
        .Custom("exp", numericDate(c.ExpiresAt))
        .Custom("nbf", numericDate(c.NotBefore))
        .Custom("iat", numericDate(c.IssuedAt))
        .Read("jti", c.ID)
        .Read("user_id", c.UserID)
        .Read("username", c.Username)
        .Read("email", c.Email)
        .Read("roles", c.Roles)
        .Read("group", c.Group)
        .Read("token_type", c.TokenType)
        .Read("tenant_id", c.TenantID)
        .Read("resource", c.Resource)
        .Read("scope", c.Scope)
        .Read("preferred_username", c.PreferredUsername)
        .Read("given_name", c.GivenName)
        .Read("family_name", c.FamilyName)
        .Read("email_verified", c.EmailVerified)
        .Read("name", c.Name)
        .Read("azp", c.AuthorizedParty);
    // Failed reads surface only here, so c must not be used before this check; on failure the
    // partly filled record is dropped.
    if (Status read = in.Done(); !read) {
        return read.error();
    }
    return c;
}

json ClaimsToJSON(const Claims& c) {
    json out = json::object();
    auto text = [&](const char* name, const std::string& value) {
        if (!value.empty()) {
            out[name] = value;
        }
    };
    auto texts = [&](const char* name, const std::vector<std::string>& value) {
        // A single audience is written as a list too: "api" was read as {"api"}, goes out as
        // ["api"] and reads back equal.
        if (!value.empty()) {
            out[name] = value;
        }
    };
    auto time = [&](const char* name, const std::optional<Time>& value) {
        // Presence decides, not the value: a time of 0 seconds is still written.
        if (value) {
            out[name] = value->Unix();
        }
    };
    text("iss", c.Issuer);
    text("sub", c.Subject);
    texts("aud", c.Audience);
    time("exp", c.ExpiresAt);
    time("nbf", c.NotBefore);
    time("iat", c.IssuedAt);
    text("jti", c.ID);
    text("user_id", c.UserID);
    text("username", c.Username);
    text("email", c.Email);
    texts("roles", c.Roles);
    texts("group", c.Group);
    text("token_type", c.TokenType);
    text("tenant_id", c.TenantID);
    text("resource", c.Resource);
    text("scope", c.Scope);
    text("preferred_username", c.PreferredUsername);
    text("given_name", c.GivenName);
    text("family_name", c.FamilyName);
    // False is left out and comes back as the field's default.
    if (c.EmailVerified) {
        out["email_verified"] = true;
    }
    text("name", c.Name);
    text("azp", c.AuthorizedParty);
    return out;
}

}  // namespace trevask::auth
