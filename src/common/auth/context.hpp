#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/core/context.hpp"

namespace trevask::auth {

// The authenticated caller, as handlers see it.
struct User {
    std::string ID;
    std::string Username;
    std::string Email;
    std::vector<std::string> Roles;
    std::vector<std::string> Groups;
    std::string TenantID;

    friend bool operator==(const User&, const User&) = default;
};

User NewUserFromClaims(const Claims& claims);

// Request-context keys of the authentication layer. Keys compare by address, so no other
// component's key can ever read or overwrite these, whatever it is named.
inline constexpr ContextKey<std::string> kUserIDKey{"user_id"};
inline constexpr ContextKey<std::string> kUsernameKey{"username"};
inline constexpr ContextKey<std::string> kEmailKey{"email"};
inline constexpr ContextKey<std::vector<std::string>> kRolesKey{"roles"};
inline constexpr ContextKey<std::vector<std::string>> kGroupsKey{"groups"};
inline constexpr ContextKey<std::string> kTenantIDKey{"tenant_id"};
inline constexpr ContextKey<Claims> kClaimsKey{"claims"};
// The raw bearer token of an authenticated request.
inline constexpr ContextKey<std::string> kTokenKey{"token"};

// A context that also carries the user's fields under the keys above; ctx itself when user is
// null.
Context WithUser(const Context& ctx, const User* user);

// WithUser for the user the claims describe, plus the claims under kClaimsKey; ctx itself when
// claims is null.
Context WithClaims(const Context& ctx, const Claims* claims);
// The same for claims already shared: every value refers into the one record, nothing is
// copied (the request path's form).
Context WithClaims(const Context& ctx, std::shared_ptr<const Claims> claims);

}  // namespace trevask::auth
