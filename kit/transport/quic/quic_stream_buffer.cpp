/*
 * Hands received bytes to the reader in order from a queue of chunks, the first of which may be
 * partly read.
 */
#include "kit/transport/quic/quic_stream_buffer.hpp"

#include <algorithm>

namespace velmor::transport::quic {

std::vector<std::uint8_t> QuicStreamBuffer::take(std::size_t max) {
    std::vector<std::uint8_t> out;
    std::size_t want = max;
    while (want > 0 && !rx.empty()) {
        auto& front = rx.front();
        const std::size_t step = std::min(front.size() - rxFront, want);
        // With chunks of 5 and 4 bytes and max 7, the first is moved whole, then 2 bytes are
        // copied and rxFront becomes 2.
        if (out.empty() && rxFront == 0 && step == front.size()) {
            out = std::move(front);
            rx.pop_front();
            want -= step;
            continue;
        }
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(rxFront),
                   front.begin() + static_cast<std::ptrdiff_t>(rxFront + step));
        want -= step;
        rxFront += step;
        if (rxFront == front.size()) {
            rx.pop_front();
            rxFront = 0;
        }
    }
    return out;
}

}  // namespace velmor::transport::quic
