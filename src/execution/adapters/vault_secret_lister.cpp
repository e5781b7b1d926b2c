/*
 * Connects the service's secret listing interface to Vault. The factory hands out one stateless
 * adapter, and each listing goes straight to the client, with nothing cached or filtered on the
 * way.
 */
#include "execution/adapters/vault_secret_lister.hpp"

namespace trevask::execution::adapters {
namespace {

class VaultSecretLister final : public service::SecretLister {
 public:
    explicit VaultSecretLister(std::shared_ptr<const vault::Client> client)
        : client_(std::move(client)) {}

    Result<std::vector<std::string>> ListSecrets(const Context& ctx, std::string_view mount,
                                                 std::string_view path) const override {
        // A failed listing reaches the caller with the client's own error, no context added.
        return client_->ListSecrets(ctx, mount, path);
    }

 private:
    std::shared_ptr<const vault::Client> client_;
};

}  // namespace

std::shared_ptr<const service::SecretLister> NewVaultSecretLister(
    std::shared_ptr<const vault::Client> client) {
    return std::make_shared<VaultSecretLister>(std::move(client));
}

}  // namespace trevask::execution::adapters
