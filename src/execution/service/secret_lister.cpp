/*
 * Connects the launch code to Vault and to the configuration: the adapter passes each listing call
 * and its result through unchanged, errors included, and a plain mapping builds the injection
 * settings without validating them.
 */
#include "execution/service/secret_lister.hpp"

namespace trevask::execution::service {
namespace {

class VaultSecretLister final : public SecretLister {
 public:
    explicit VaultSecretLister(std::shared_ptr<const vault::Client> client)
        : client_(std::move(client)) {}

    Result<std::vector<std::string>> ListSecrets(const Context& ctx, std::string_view mount,
                                                 std::string_view path) const override {
        return client_->ListSecrets(ctx, mount, path);
    }

 private:
    // Shared ownership keeps the client alive as long as the lister.
    std::shared_ptr<const vault::Client> client_;
};

}  // namespace

std::shared_ptr<const SecretLister> NewVaultSecretLister(
    std::shared_ptr<const vault::Client> client) {
    return std::make_shared<VaultSecretLister>(std::move(client));
}

// An empty prefix in the configuration leaves injection disabled, as Enabled() tests only that
// field.
SecretInjectionSettings SecretInjectionFromConfig(const Config& config) {
    return {.engine_path = config.Vault.SecretEngine.Path,
            .prefix = config.Secrets.SecretsPrefix,
            .nomad_role = config.Secrets.NomadRole,
            .nomad_policies = config.Secrets.NomadPolicies};
}

}  // namespace trevask::execution::service
