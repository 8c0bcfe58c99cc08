#pragma once
// What one QUIC stream holds between the library and its user: bytes received and not yet read, writes
// queued and not yet packed, and packed bytes kept until the peer acknowledges them.

#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "kit/transport/quic/quic_engine.hpp"

namespace velmor::transport::quic {

struct QuicPendingWrite {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::size_t written = 0;
    bool fin = false;
    QuicConnection::WriteHandler handler;
};

struct QuicUnacked {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::uint64_t end = 0;  // stream offset just past these bytes
};

struct QuicStreamBuffer {
    // Receiving.
    std::deque<std::vector<std::uint8_t>> rx;
    std::size_t rxFront = 0;  // bytes of rx.front() already taken
    bool rxFin = false;
    std::error_code rxError;
    QuicConnection::ReadHandler reader;
    std::size_t readerMax = 0;
    // Sending.
    std::deque<QuicPendingWrite> tx;
    std::deque<QuicUnacked> unacked;
    std::uint64_t txOffset = 0;  // offset of the next byte to pack
    bool finSent = false;
    bool closed = false;

    // Takes up to `max` received bytes in order (a whole chunk without copying when it fits).
    std::vector<std::uint8_t> take(std::size_t max);
    // Whether the receive side has nothing more to give (everything taken and the end reached).
    bool receivedAll() const { return rx.empty() && rxFin; }

    // `n` bytes of the queued writes were packed (with the end of the stream when finTaken). Completes
    // each write packed whole, through `complete`, and keeps its bytes until acknowledged.
    template <class Complete>
    void packed(std::size_t n, bool finTaken, Complete complete) {
        while (!tx.empty()) {
            auto& w = tx.front();
            const std::size_t step = std::min(w.bytes->size() - w.written, n);
            w.written += step;
            n -= step;
            txOffset += step;
            if (w.written < w.bytes->size()) break;
            if (w.fin && !finTaken) break;
            if (!w.bytes->empty()) unacked.push_back({w.bytes, txOffset});
            complete(std::move(w.handler));
            tx.pop_front();
        }
    }

    // The peer acknowledged the stream up to `offset`.
    void acknowledged(std::uint64_t offset) {
        while (!unacked.empty() && unacked.front().end <= offset) unacked.pop_front();
    }
};

}  // namespace velmor::transport::quic
