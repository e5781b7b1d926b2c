// Feeds arbitrary bytes to the decoders of JSON from outside: request bodies, registry events and
// the envelopes they travel in. Nothing may crash; what parses must stay within the nesting
// limit, write out and parse again, and a decoded request must decode again from its own JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/messaging/message.hpp"
#include "execution/model/events.hpp"
#include "execution/model/types.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace trevask;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto doc = ParseJSON(input)) {
        auto again = ParseJSON(doc->dump());
        check(again.has_value() && *again == *doc);
        check(ParseOrderedJSON(input).has_value());
        if (doc->is_object()) {
            if (auto req = execution::model::DecodeProvisionRequest(*doc)) {
                nlohmann::ordered_json written = *req;
                auto reread = ParseJSON(written.dump());
                check(reread.has_value());
                check(execution::model::DecodeProvisionRequest(*reread).has_value());
            }
            (void)execution::model::DecodeMCPInstance(*doc);
        }
    } else {
        // Refused documents are refused by the ordered reader too.
        check(!ParseOrderedJSON(input).has_value());
    }

    (void)execution::model::DecodeServerUpdated(input);
    (void)execution::model::DecodeServerDeleted(input);
    if (auto message = messaging::Unmarshal(input)) {
        (void)execution::model::DecodeServerUpdated(message->Payload);
    }
    return 0;
}
