#pragma once

#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/core/context.hpp"
#include "common/core/result.hpp"

namespace trevask::auth {

// Checks bearer tokens and turns them into claims. Implementations are thread-safe:
// ValidateToken is called by many requests at once, and may block while signing keys download.
class Provider {
 public:
    virtual ~Provider() = default;

    virtual std::string GetName() const = 0;
    virtual std::string GetIssuer() const = 0;
    virtual std::vector<std::string> GetAudience() const = 0;
    // The claims of a valid token, or why it is not valid.
    virtual Result<Claims> ValidateToken(const Context& ctx, std::string_view token) = 0;
};

}  // namespace trevask::auth
