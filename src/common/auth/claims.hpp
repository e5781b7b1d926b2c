#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/core/result.hpp"
#include "common/core/time.hpp"

namespace trevask::auth {

// The kind of token the identity provider issued ("Bearer", "ID", ...), as it names it.
using TokenType = std::string;

// The claims of a bearer token: the registered claims of a JWT, then the identity provider's
// own. A plain value; every validation makes a new one.
struct Claims {
    // Registered claims. "aud" arrives as one text or a list and is kept as a list; the times
    // are whole seconds, absent when the token has none.
    std::string Issuer;                 // "iss"
    std::string Subject;                // "sub"
    std::vector<std::string> Audience;  // "aud"
    std::optional<Time> ExpiresAt;      // "exp"
    std::optional<Time> NotBefore;      // "nbf"
    std::optional<Time> IssuedAt;       // "iat"
    std::string ID;                     // "jti"

    // The provider's own claims; each is left out of the JSON form when empty.
    std::string UserID;              // "user_id"
    std::string Username;            // "username"
    std::string Email;               // "email"
    std::vector<std::string> Roles;  // "roles"
    std::vector<std::string> Group;  // "group"
    auth::TokenType TokenType;       // "token_type"
    std::string TenantID;            // "tenant_id"
    std::string Resource;            // "resource"
    std::string Scope;               // "scope"
    std::string PreferredUsername;   // "preferred_username"
    std::string GivenName;           // "given_name"
    std::string FamilyName;          // "family_name"
    bool EmailVerified = false;      // "email_verified"
    std::string Name;                // "name"
    std::string AuthorizedParty;     // "azp"

    // The registered claims, as the token verifier asks for them.
    const std::vector<std::string>& GetAudience() const { return Audience; }
    const std::optional<Time>& GetExpirationTime() const { return ExpiresAt; }
    const std::optional<Time>& GetIssuedAt() const { return IssuedAt; }
    const std::string& GetIssuer() const { return Issuer; }
    const std::optional<Time>& GetNotBefore() const { return NotBefore; }
    const std::string& GetSubject() const { return Subject; }

    friend bool operator==(const Claims&, const Claims&) = default;
};

// Reads a token's payload. Unknown members are ignored and null counts as absent; a member of
// the wrong type fails, naming the member.
Result<Claims> ClaimsFromJSON(const nlohmann::json& payload);

// The JSON form: registered claims and own claims, each left out when empty; "aud" is a list.
nlohmann::json ClaimsToJSON(const Claims& claims);

}  // namespace trevask::auth
