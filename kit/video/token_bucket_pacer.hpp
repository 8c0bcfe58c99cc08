#pragma once

#include <cstdint>

#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

// Spaces datagrams out to a bitrate with a short burst allowance. Tokens are bytes.
class TokenBucketPacer {
  public:
    // `maximumBurstBytes` caps the bucket (at least `minimumBurstBytes`); 0 leaves it uncapped.
    TokenBucketPacer(std::int64_t bitsPerSecond, Duration burst, std::int64_t minimumBurstBytes, Instant now,
                     std::int64_t maximumBurstBytes = 0);

    void setRate(std::int64_t bitsPerSecond, Instant now);
    // A new burst length; tokens are cut to the new bucket, never added.
    void setBurst(Duration burst, Instant now);
    // Takes `bytes` when at least min(burst, bytes) tokens are there; may leave the bucket negative.
    bool consume(std::int64_t bytes, Instant now);
    // Time until `bytes` could be consumed, rounded up to a whole microsecond; zero when it can now.
    std::chrono::microseconds delay(std::int64_t bytes, Instant now);

    std::int64_t bitsPerSecond() const { return bitsPerSecond_; }
    std::int64_t burstBytes() const;
    double tokens() const { return tokens_; }

  private:
    void refill(Instant now);

    std::int64_t bitsPerSecond_;
    Duration burst_;
    std::int64_t minimumBurstBytes_;
    std::int64_t maximumBurstBytes_;
    double tokens_ = 0;
    Instant updatedAt_;
};

}  // namespace velmor::video
