#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "execution/service/secret_blocks.hpp"

namespace trevask::execution::service {

// Names the secrets the secret store holds for a server, before a launch: names only, never a
// value. The application backs it with its Vault client. Implementations are thread-safe and
// block on the store, bounded by the context.
class SecretLister {
 public:
    virtual ~SecretLister() = default;

    // The names under <mount>/metadata/<path> of a KV version 2 engine, a folder with a
    // trailing "/"; empty when there is nothing. Fails when the store cannot be asked or
    // refuses to answer.
    virtual Result<std::vector<std::string>> ListSecrets(const Context& ctx, std::string_view mount,
                                                         std::string_view path) const = 0;
};

}  // namespace trevask::execution::service
