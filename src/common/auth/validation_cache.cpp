/*
 * Keeps the claims of verified tokens in a hash map, with a queue of digests beside it that
 * decides what to evict. Callers turn the token into a digest first, outside the lock, then look
 * up or store under it. Both containers change together under the writer lock, so each stored
 * digest is queued exactly once.
 */
#include "common/auth/validation_cache.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

namespace trevask::auth {

ValidationCache::Digest ValidationCache::DigestOf(std::string_view token) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest out{};
    unsigned int size = 0;
    // SHA-256 cannot fail on memory input with a fetched digest; a failure would leave the
    // all-zero digest, which no stored token has.
    EVP_Digest(token.data(), token.size(), out.data(), &size, sha256, nullptr);
    return out;
}

size_t ValidationCache::DigestHash::operator()(const Digest& d) const {
    size_t h = 0;
    // Digest bytes are already evenly spread, so the leading ones serve as the hash; memcpy avoids
    // an unaligned read.
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
}

std::optional<Claims> ValidationCache::Lookup(const Digest& digest, Time now,
                                              const JWKSManager& keys) const {
    // Lock order: this cache, then the key cache (inside IsCurrent).
    std::shared_lock lock(mu_);
    auto it = entries_.find(digest);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    const Entry& entry = it->second;
    const auto& exp = entry.claims.GetExpirationTime();
    const auto& nbf = entry.claims.GetNotBefore();
    // A stale entry is only passed over, since the reader lock forbids erasing it.
    if ((exp && !now.Before(*exp)) || (nbf && now.Before(*nbf)) ||
        !keys.IsCurrent(entry.key_id, entry.key, now)) {
        return std::nullopt;
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    return entry.claims;
}

void ValidationCache::Store(const Digest& digest, const Claims& claims, RSAPublicKeyPtr key,
                            std::string key_id) {
    if (capacity_ == 0) {
        return;
    }
    std::unique_lock lock(mu_);
    // Storing a known digest replaces its entry but keeps its place in the queue.
    auto [it, inserted] = entries_.insert_or_assign(
        digest, Entry{.claims = claims, .key = std::move(key), .key_id = std::move(key_id)});
    if (!inserted) {
        return;
    }
    order_.push_back(digest);
    // With capacity 2 and A, B stored, adding C evicts A. Lookups do not renew an entry's place.
    while (entries_.size() > capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

void ValidationCache::Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
    order_.clear();
}

size_t ValidationCache::Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace trevask::auth
