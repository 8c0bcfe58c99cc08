#pragma once
// Every live injector's held-input record, so that the stop paths can let go of whatever any device still
// holds down.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "apps/host/input/input_event_posting.hpp"
#include "kit/protocol/held_inputs.hpp"

namespace velmor::hostinput {

class HeldInputRegistry {
  public:
    static HeldInputRegistry& shared();

    void add(const std::shared_ptr<protocol::HeldInputs>& held);
    void remove(const protocol::HeldInputs* held);
    // Closes every record, takes it out and posts its releases at the current pointer location. False when
    // there was none.
    bool releaseEverything(InputEventPosting& poster);
    // The same, then waits at most `within` for the releases to reach the desktop. False, and a line in the
    // log, when the desktop took longer and the releases still waiting were dropped.
    bool releaseEverything(InputEventPosting& poster, std::chrono::milliseconds within);
    std::size_t count() const;

  private:
    mutable std::mutex mutex_;
    std::map<const protocol::HeldInputs*, std::shared_ptr<protocol::HeldInputs>> active_;
};

}  // namespace velmor::hostinput
