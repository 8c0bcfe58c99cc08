/*
 * Counts noted events and, once a burst has been followed by a quiet spell, tells the caller to
 * trim, which runs on the blocking pool.
 */
#include "kit/transport/quic/memory_return.hpp"

#include <malloc.h>

#include <asio/post.hpp>

#include "kit/support/blocking_pool.hpp"

namespace velmor::transport::quic {

void MemoryReturnPolicy::note(Clock::time_point now) {
    ++count_;
    lastAt_ = now;
}

std::optional<MemoryReturnPolicy::Clock::time_point> MemoryReturnPolicy::nextCheck() const {
    if (count_ < configuration_.burst || !lastAt_) return std::nullopt;
    // Each further note postpones the check: with the defaults, a 1000th at 10 s makes it due at
    // 12 s, another at 11 s at 13 s.
    return *lastAt_ + configuration_.quiet;
}

bool MemoryReturnPolicy::shouldTrim(Clock::time_point now) {
    const auto due = nextCheck();
    if (!due || now < *due) return false;
    count_ = 0;
    lastAt_.reset();
    return true;
}

void returnFreedMemory() {
    // Trimming a large heap takes milliseconds of madvise calls: not on a strand.
    asio::post(support::BlockingPool::shared().executor(), [] { ::malloc_trim(0); });
}

}  // namespace velmor::transport::quic
