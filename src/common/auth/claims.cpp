#include "common/auth/claims.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

namespace trevask::auth {
namespace {

using nlohmann::json;

// Seconds beyond which a time no longer fits the platform's clock.
constexpr double kMaxSeconds = 253402300799.0;  // 9999-12-31T23:59:59Z

Error typeError(std::string_view name, std::string_view want) {
    return Errorf("claim \"{}\" must be {}", name, want);
}

// Each reader leaves the target untouched when the member is absent or null.
// The member, or null when it is absent or JSON null.
const json* member(const json& payload, std::string_view name) {
    auto it = payload.find(name);
    return it == payload.end() || it->is_null() ? nullptr : &*it;
}

Status readText(const json& payload, std::string_view name, std::string& out) {
    const json* it = member(payload, name);
    if (it == nullptr) {
        return Ok();
    }
    if (!it->is_string()) {
        return typeError(name, "a text");
    }
    out = it->get_ref<const std::string&>();
    return Ok();
}

Status readTexts(const json& payload, std::string_view name, std::vector<std::string>& out) {
    const json* it = member(payload, name);
    if (it == nullptr) {
        return Ok();
    }
    if (!it->is_array()) {
        return typeError(name, "a list of texts");
    }
    out.clear();
    out.reserve(it->size());
    for (const json& item : *it) {
        if (!item.is_string()) {
            return typeError(name, "a list of texts");
        }
        out.push_back(item.get_ref<const std::string&>());
    }
    return Ok();
}

// "aud" is one text or a list of texts.
Status readAudience(const json& payload, std::vector<std::string>& out) {
    const json* it = member(payload, "aud");
    if (it != nullptr && it->is_string()) {
        out = {it->get_ref<const std::string&>()};
        return Ok();
    }
    if (auto read = readTexts(payload, "aud", out); !read) {
        return typeError("aud", "a text or a list of texts");
    }
    return Ok();
}

// A NumericDate: seconds since 1970 as any JSON number; a fraction is dropped.
Status readTime(const json& payload, std::string_view name, std::optional<Time>& out) {
    const json* it = member(payload, name);
    if (it == nullptr) {
        return Ok();
    }
    if (it->is_number_integer()) {
        // Unsigned values beyond int64 land here too; the range check below refuses them.
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kMaxSeconds)) {
            return typeError(name, "a number of seconds within range");
        }
        int64_t seconds = it->get<int64_t>();
        if (std::abs(static_cast<double>(seconds)) > kMaxSeconds) {
            return typeError(name, "a number of seconds within range");
        }
        out = Time::FromUnix(seconds);
        return Ok();
    }
    if (it->is_number_float()) {
        double seconds = it->get<double>();
        if (!std::isfinite(seconds) || std::abs(seconds) > kMaxSeconds) {
            return typeError(name, "a number of seconds within range");
        }
        out = Time::FromUnix(static_cast<int64_t>(std::trunc(seconds)));
        return Ok();
    }
    return typeError(name, "a number");
}

Status readBool(const json& payload, std::string_view name, bool& out) {
    const json* it = member(payload, name);
    if (it == nullptr) {
        return Ok();
    }
    if (!it->is_boolean()) {
        return typeError(name, "true or false");
    }
    out = it->get<bool>();
    return Ok();
}

}  // namespace

Result<Claims> ClaimsFromJSON(const json& payload) {
    if (!payload.is_object()) {
        return Error::New("claims must be a JSON object");
    }
    Claims c;
    for (Status read : {
             readText(payload, "iss", c.Issuer),
             readText(payload, "sub", c.Subject),
             readAudience(payload, c.Audience),
             readTime(payload, "exp", c.ExpiresAt),
             readTime(payload, "nbf", c.NotBefore),
             readTime(payload, "iat", c.IssuedAt),
             readText(payload, "jti", c.ID),
             readText(payload, "user_id", c.UserID),
             readText(payload, "username", c.Username),
             readText(payload, "email", c.Email),
             readTexts(payload, "roles", c.Roles),
             readTexts(payload, "group", c.Group),
             readText(payload, "token_type", c.TokenType),
             readText(payload, "tenant_id", c.TenantID),
             readText(payload, "resource", c.Resource),
             readText(payload, "scope", c.Scope),
             readText(payload, "preferred_username", c.PreferredUsername),
             readText(payload, "given_name", c.GivenName),
             readText(payload, "family_name", c.FamilyName),
             readBool(payload, "email_verified", c.EmailVerified),
             readText(payload, "name", c.Name),
             readText(payload, "azp", c.AuthorizedParty),
         }) {
        if (!read) {
            return read.error();
        }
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
        if (!value.empty()) {
            out[name] = value;
        }
    };
    auto time = [&](const char* name, const std::optional<Time>& value) {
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
    if (c.EmailVerified) {
        out["email_verified"] = true;
    }
    text("name", c.Name);
    text("azp", c.AuthorizedParty);
    return out;
}

}  // namespace trevask::auth
