#pragma once
// What the host model publishes, shared by its parts: the state, its mutex, the change stream that names
// each published value that changed, and the requests the model makes of the views. Snapshot state: the
// parts write it on the model's strand, anyone reads a copy under the mutex.

#include <utility>

#include "apps/host/app/host_model_state.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/thread_safety.hpp"

namespace velmor::hostapp {

class PublishedState {
  public:
    PublishedState() = default;
    ~PublishedState() {
        changes_.finish();
        uiRequests_.finish();
    }
    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

    // Any thread.
    HostModelState snapshot() const {
        support::MutexLock lock(mutex_);
        return state_;
    }
    // One event per published value that changed; keeps the newest 256 unread.
    support::EventStream<Property> changes() const { return changes_; }
    support::EventStream<UIRequest> uiRequests() const { return uiRequests_; }

    // Sets one value and announces it, only when it changed.
    template <typename T, typename Field>
    void write(Property property, Field HostModelState::*field, T value) {
        {
            support::MutexLock lock(mutex_);
            if (state_.*field == value) return;
            state_.*field = std::move(value);
        }
        changes_.push(property);
    }
    // Changes the state in place and announces `property` whatever the change did.
    template <typename F>
    void change(Property property, F&& change) {
        {
            support::MutexLock lock(mutex_);
            change(state_);
        }
        changes_.push(property);
    }
    // Changes the state in place without an announcement (creation, or a value announced with another).
    template <typename F>
    void changeQuietly(F&& change) {
        support::MutexLock lock(mutex_);
        change(state_);
    }
    // Changes the state in place; the change answers whether it announces `property`.
    template <typename F>
    void changeIf(Property property, F&& change) {
        bool changed = false;
        {
            support::MutexLock lock(mutex_);
            changed = change(state_);
        }
        if (changed) changes_.push(property);
    }
    // Reads part of the state under the mutex.
    template <typename F>
    auto read(F&& reader) const {
        support::MutexLock lock(mutex_);
        return reader(state_);
    }
    void request(UIRequest request) { uiRequests_.push(request); }

  private:
    mutable support::Mutex mutex_;
    HostModelState state_ VELMOR_GUARDED_BY(mutex_);
    support::EventStream<Property> changes_{support::Buffering::newest(256)};
    support::EventStream<UIRequest> uiRequests_{support::Buffering::newest(16)};
};

}  // namespace velmor::hostapp
