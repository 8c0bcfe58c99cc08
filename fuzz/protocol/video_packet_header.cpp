// Arbitrary plaintext as each video header and as a path response: a ProtocolError or a header that
// encodes back to the bytes it was read from.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/video_packet_header.hpp"

using namespace velmor::protocol;

namespace {

template <class Header>
void check(std::span<const std::uint8_t> bytes) {
    try {
        const auto header = Header::decode(bytes);
        const auto encoded = header.encoded();
        if (!std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
    } catch (const ProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check<VideoPacketHeader>(bytes);
    check<VideoFragmentHeader>(bytes);
    check<VideoFrameHeader>(bytes);
    if (size >= VideoPacketHeader::encodedLength) check<VideoFragmentHeader>(bytes.subspan(6));
    if (const auto counter = VideoPathValidation::challengeCounter(bytes)) {
        const auto again = VideoPathValidation::responsePlaintext(*counter);
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
}
