#pragma once

#include "tests/sim/idp.hpp"

namespace trevask::testing {

// Signing keys shared by the tests of one binary; RSA key generation is slow enough to do once.
struct Keys {
    sim::TestKey primary = sim::TestKey::RSA("key-1");
    sim::TestKey secondary = sim::TestKey::RSA("key-2");
    // Published nowhere; signs tokens whose signature must not verify.
    sim::TestKey stranger = sim::TestKey::RSA("key-1");
    sim::TestKey ec = sim::TestKey::EC("ec-1");

    static const Keys& Get() {
        static const Keys keys;
        return keys;
    }
};

}  // namespace trevask::testing
