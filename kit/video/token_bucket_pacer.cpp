/*
 * Keeps an allowance of bytes that grows with elapsed time at the set bitrate, up to a bucket
 * sized from rate and burst length. Taking bytes, asking for a delay and changing rate or burst
 * all credit the elapsed time first, so past time is paid at the old settings. The caller supplies
 * the instants; no clock is read here.
 */
#include "kit/video/token_bucket_pacer.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::video {

TokenBucketPacer::TokenBucketPacer(std::int64_t bitsPerSecond, Duration burst, std::int64_t minimumBurstBytes,
                                   Instant now, std::int64_t maximumBurstBytes)
    : bitsPerSecond_(std::max<std::int64_t>(1, bitsPerSecond)),
      burst_(burst),
      minimumBurstBytes_(std::max<std::int64_t>(1, minimumBurstBytes)),
      maximumBurstBytes_(maximumBurstBytes > 0 ? std::max(minimumBurstBytes_, maximumBurstBytes) : 0),
      updatedAt_(now) {
    tokens_ = static_cast<double>(burstBytes());
}

std::int64_t TokenBucketPacer::burstBytes() const {
    // At 8,000,000 bit/s a 10 ms burst gives about 10,000 bytes, which the minimum may raise and a
    // nonzero maximum may cut.
    const double bytes = static_cast<double>(bitsPerSecond_) / 8.0 * seconds(burst_);
    const auto bucket = std::max(minimumBurstBytes_, static_cast<std::int64_t>(bytes));
    return maximumBurstBytes_ > 0 ? std::min(bucket, maximumBurstBytes_) : bucket;
}

void TokenBucketPacer::refill(Instant now) {
    // An earlier instant must not move updatedAt_ back, or the same span would be credited twice.
    if (now <= updatedAt_) return;
    const double added = static_cast<double>(bitsPerSecond_) * seconds(now - updatedAt_) / 8.0;
    tokens_ = std::min(static_cast<double>(burstBytes()), tokens_ + added);
    updatedAt_ = now;
}

void TokenBucketPacer::setRate(std::int64_t bitsPerSecond, Instant now) {
    refill(now);
    bitsPerSecond_ = std::max<std::int64_t>(1, bitsPerSecond);
    tokens_ = std::min(tokens_, static_cast<double>(burstBytes()));
}

void TokenBucketPacer::setBurst(Duration burst, Instant now) {
    refill(now);
    burst_ = burst;
    tokens_ = std::min(tokens_, static_cast<double>(burstBytes()));
}

bool TokenBucketPacer::consume(std::int64_t bytes, Instant now) {
    refill(now);
    const double needed = static_cast<double>(std::min(burstBytes(), bytes));
    if (tokens_ < needed) return false;
    // The full size is charged: 1,500 bytes from a full 1,000-byte bucket leave -500, a debt that
    // later sends wait out.
    tokens_ -= static_cast<double>(bytes);
    return true;
}

std::chrono::microseconds TokenBucketPacer::delay(std::int64_t bytes, Instant now) {
    refill(now);
    const double needed = static_cast<double>(std::min(burstBytes(), bytes));
    if (tokens_ >= needed) return std::chrono::microseconds(0);
    const double micros = (needed - tokens_) * 8.0 * 1e6 / static_cast<double>(bitsPerSecond_);
    // A hair of slack keeps float noise from adding a microsecond; never answer zero while short.
    const auto whole = static_cast<std::int64_t>(std::ceil(micros - 1e-6));
    return std::chrono::microseconds(std::max<std::int64_t>(1, whole));
}

}  // namespace velmor::video
