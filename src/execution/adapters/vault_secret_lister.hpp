#pragma once

#include <memory>

#include "common/vault/client.hpp"
#include "execution/service/secret_lister.hpp"

namespace trevask::execution::adapters {

// The lister that asks Vault through client.
std::shared_ptr<const service::SecretLister> NewVaultSecretLister(
    std::shared_ptr<const vault::Client> client);

}  // namespace trevask::execution::adapters
