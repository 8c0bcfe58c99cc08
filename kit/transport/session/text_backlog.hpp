#pragma once
// A byte budget for the clipboard and paste text waiting in one connection's queues, shared by the task
// that queues messages and the one that consumes them.

#include <cstdint>
#include <mutex>

#include "kit/protocol/message.hpp"

namespace velmor::transport {

class TextBacklog {
public:
    explicit TextBacklog(std::int64_t limit) : limit_(limit) {}

    // False, counting nothing, when a clipboard or paste text does not fit; every other message is
    // admitted uncounted.
    bool add(const protocol::Message& message);
    // Call once for every admitted message when it leaves the queue; never goes below 0.
    void remove(const protocol::Message& message);

    std::int64_t limit() const noexcept { return limit_; }
    std::int64_t waiting() const;

private:
    static std::int64_t cost(const protocol::Message& message) noexcept;

    const std::int64_t limit_;
    mutable std::mutex mutex_;
    std::int64_t waiting_ = 0;
};

}  // namespace velmor::transport
