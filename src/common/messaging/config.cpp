/*
 * Rejects a Redis configuration with no address, or with a dial, read or write timeout that is
 * zero or negative; the other fields pass unchecked.
 */
#include "common/messaging/config.hpp"

namespace trevask::messaging {

Status RedisConfig::Validate() const {
    if (Address.empty()) {
        return Error::New("at least one Redis address must be provided");
    }
    // Durations start at zero, so a timeout left unset fails here too.
    if (DialTimeout <= Duration::zero()) {
        return Error::New("redis dial timeout must be positive");
    }
    if (ReadTimeout <= Duration::zero()) {
        return Error::New("redis read timeout must be positive");
    }
    if (WriteTimeout <= Duration::zero()) {
        return Error::New("redis write timeout must be positive");
    }
    return Ok();
}

}  // namespace trevask::messaging
