// Arbitrary bytes as a reachable-Mac payload and as a record checked under a fixed key: never a crash,
// and whatever parses encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reachable_mac_record.hpp"

using namespace velmor::protocol;

namespace {

const P256SigningKey& hostKey() {
    static const P256SigningKey key = P256SigningKey::generate();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const auto payload = ReachableMacPayload::parse(bytes);
        const auto again = payload.encoded();
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
        // A parsable payload signed by the pinned key gets past the signature to the identity and time rules.
        const auto signature = ReachableMacRecord::sign(bytes, hostKey().x963Representation());
        const auto result = ReachableMacCheck::verify(bytes, signature, ReachableMacRecord::recordName(payload.fingerprint),
                                                      payload.fingerprint, hostKey().publicKeyX963(),
                                                      ReachableMacHighWater{payload.sequence, 5, std::nullopt}, payload.writtenAt);
        if (const auto* rejection = std::get_if<ReachableMacRejection>(&result)) {
            if (*rejection != ReachableMacRejection::badValidity) std::abort();
        }
    } catch (const ProtocolError&) {
    }
    const std::array<std::uint8_t, 32> pinned{};
    (void)ReachableMacCheck::verify(bytes, bytes.first(std::min<std::size_t>(size, 64)), "", pinned,
                                    hostKey().publicKeyX963(), std::nullopt, 0);
    return 0;
}
