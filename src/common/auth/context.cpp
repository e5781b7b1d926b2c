#include "common/auth/context.hpp"

namespace trevask::auth {

User NewUserFromClaims(const Claims& claims) {
    return User{
        .ID = claims.UserID,
        .Username = claims.Username,
        .Email = claims.Email,
        .Roles = claims.Roles,
        .Groups = claims.Group,
        .TenantID = claims.TenantID,
    };
}

Context WithUser(const Context& ctx, const User* user) {
    if (user == nullptr) {
        return ctx;
    }
    Context out = WithValue(ctx, kUserIDKey, user->ID);
    out = WithValue(out, kUsernameKey, user->Username);
    out = WithValue(out, kEmailKey, user->Email);
    out = WithValue(out, kRolesKey, user->Roles);
    out = WithValue(out, kGroupsKey, user->Groups);
    return WithValue(out, kTenantIDKey, user->TenantID);
}

Context WithClaims(const Context& ctx, const Claims* claims) {
    if (claims == nullptr) {
        return ctx;
    }
    User user = NewUserFromClaims(*claims);
    return WithValue(WithUser(ctx, &user), kClaimsKey, *claims);
}

}  // namespace trevask::auth
