/*
 * Announces a service through an Avahi client that runs on its own poll thread. start() drops any
 * earlier announcement, creates the poll and the client and starts the thread; the actual
 * registration happens in publish(), called from the client's state callback and again after a
 * name collision. The caller's thread and the poll thread share the Impl, with failed_ carrying a
 * failure back to start().
 */
#include "kit/transport/quic/service_advertiser.hpp"

#include <atomic>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "kit/support/log.hpp"

namespace velmor::transport::quic {

namespace {
// The logger is allocated once and not freed, so it stays usable during static destruction.
const support::Logger& announceLog() {
    static const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "connections");
    return log;
}
}  // namespace

// Follows the daemon's own example: the service is (re)registered whenever the client is running, and a
// name taken by another host on the network is replaced by Avahi's alternative ("Name #2").
class AvahiServiceAdvertiser::Impl {
public:
    ~Impl() { stop(); }

    bool start(const std::string& name, const std::string& type, std::uint16_t port) {
        stop();
        name_ = name;
        type_ = type;
        port_ = port;
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return false;
        int error = 0;
        // The callback runs here for the first state, and later on the poll's thread.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &Impl::onClient, this, &error);
        if (!client_) {
            announceLog().warning("service announcement unavailable: {}", avahi_strerror(error));
            stop();
            return false;
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            stop();
            return false;
        }
        running_ = true;
        // Covers a failure seen up to this point, such as one in the first callback. What fails
        // after the return cannot change the answer.
        return !failed_;
    }

    // The thread is stopped first so that no callback runs while the objects are freed. The group
    // goes before the client, because freeing the client also frees its groups. Safe to repeat and
    // on a half-finished start, but must not be called from a callback, which runs on the thread
    // being stopped.
    void stop() {
        if (poll_ && running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        if (poll_) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        failed_ = false;
    }

private:
    static void onClient(AvahiClient* client, AvahiClientState state, void* user) {
        auto* self = static_cast<Impl*>(user);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is not settled in these states, so the entries are withdrawn; the
                // next running state publishes them again.
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_FAILURE:
                announceLog().warning("service announcement stopped: {}", avahi_strerror(avahi_client_errno(client)));
                self->failed_ = true;
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            char* alternative = avahi_alternative_service_name(self->name_.c_str());
            // The new name replaces the requested one until the next start(), so a further
            // collision counts on from it: "Name #2" becomes "Name #3".
            self->name_ = alternative;
            avahi_free(alternative);
            self->publish(avahi_entry_group_get_client(group));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            announceLog().warning("service announcement refused");
            self->failed_ = true;
        }
    }

    // Uses the client passed in, because the first callback runs inside avahi_client_new, before
    // client_ is assigned.
    void publish(AvahiClient* client) {
        if (!group_) group_ = avahi_entry_group_new(client, &Impl::onGroup, this);
        if (!group_) {
            failed_ = true;
            return;
        }
        // The group is reused across calls, so entries from an earlier round are cleared before
        // the service is added again.
        avahi_entry_group_reset(group_);
        if (avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr) < 0 ||
            avahi_entry_group_commit(group_) < 0) {
            announceLog().warning("service announcement refused: {}", avahi_strerror(avahi_client_errno(client)));
            failed_ = true;
        }
    }

    std::string name_;
    std::string type_;
    std::uint16_t port_ = 0;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool running_ = false;
    std::atomic<bool> failed_{false};
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it; ~Impl then
// withdraws the service.
AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

bool AvahiServiceAdvertiser::advertise(const std::string& name, const std::string& type, std::uint16_t port) {
    return impl_->start(name, type, port);
}

void AvahiServiceAdvertiser::withdraw() { impl_->stop(); }

}  // namespace velmor::transport::quic
