/*
 * Puts the authenticated caller into a request context, one value per key, each step deriving a
 * new context from the one before. The pointer form of WithClaims copies the record and hands it
 * to the shared form, which stores pointers into that one record.
 */
#include "common/auth/context.hpp"

namespace trevask::auth {

// UserID and Username are taken as they stand; the fallbacks to other claims are ParseClaims' work
// and must have run before.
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
    return WithClaims(ctx, std::make_shared<const Claims>(*claims));
}

Context WithClaims(const Context& ctx, std::shared_ptr<const Claims> claims) {
    if (claims == nullptr) {
        return ctx;
    }
    // The user's fields are the claims' own (see NewUserFromClaims), shared with the record.
    auto member = [&claims](const auto& field) {
        using T = std::decay_t<decltype(field)>;
        // The aliasing constructor points at the field but shares ownership of the record, so the
        // record lives as long as one of these values does.
        return std::shared_ptr<const T>(claims, &field);
    };
    Context out = WithValue(ctx, kUserIDKey, member(claims->UserID));
    out = WithValue(out, kUsernameKey, member(claims->Username));
    out = WithValue(out, kEmailKey, member(claims->Email));
    out = WithValue(out, kRolesKey, member(claims->Roles));
    out = WithValue(out, kGroupsKey, member(claims->Group));
    out = WithValue(out, kTenantIDKey, member(claims->TenantID));
    // The move must come last: member reads claims by reference and would find it null afterwards.
    return WithValue(out, kClaimsKey, std::move(claims));
}

}  // namespace trevask::auth
