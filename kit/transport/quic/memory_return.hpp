#pragma once
// When a listening endpoint gives freed memory back to the system. A flood of handshakes grows the heap,
// and the allocator keeps what the flood's connections freed (it only shrinks a heap from its top), so a
// host that weathered one would keep its peak size. Once such a burst has passed, the endpoint trims.
// Time comes in with every call.

#include <chrono>
#include <cstddef>
#include <optional>

namespace velmor::transport::quic {

class MemoryReturnPolicy {
public:
    using Clock = std::chrono::steady_clock;

    struct Configuration {
        std::size_t burst = 1000;                     // handshakes and closed connections that make a flood
        Clock::duration quiet = std::chrono::seconds(2);  // without any, the flood has passed
    };

    MemoryReturnPolicy() = default;
    explicit MemoryReturnPolicy(Configuration configuration) : configuration_(configuration) {}

    // A handshake began (a connection made or a Retry answered) or a connection was let go.
    void note(Clock::time_point now);
    // When to ask shouldTrim next: a flood is counted and no answer is due yet; nothing otherwise.
    std::optional<Clock::time_point> nextCheck() const;
    // True once a flood has been counted and nothing was noted for the quiet time; the count starts again.
    bool shouldTrim(Clock::time_point now);

private:
    Configuration configuration_;
    std::size_t count_ = 0;
    std::optional<Clock::time_point> lastAt_;
};

// Hands the allocator's free memory back to the system (the process's heaps), off the caller's thread.
void returnFreedMemory();

}  // namespace velmor::transport::quic
