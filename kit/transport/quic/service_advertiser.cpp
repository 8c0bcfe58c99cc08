#include "kit/transport/quic/service_advertiser.hpp"

#include <cstdio>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace velmor::transport::quic {

class AvahiServiceAdvertiser::Impl {
public:
    ~Impl() { stop(); }

    bool start(const std::string& name, const std::string& type, std::uint16_t port) {
        stop();
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return false;
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) {
            std::fprintf(stderr, "velmor quic: service announcement unavailable: %s\n", avahi_strerror(error));
            stop();
            return false;
        }
        group_ = avahi_entry_group_new(client_, nullptr, nullptr);
        if (!group_ ||
            avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr) < 0 ||
            avahi_entry_group_commit(group_) < 0 || avahi_threaded_poll_start(poll_) < 0) {
            std::fprintf(stderr, "velmor quic: service announcement refused: %s\n",
                         avahi_strerror(avahi_client_errno(client_)));
            stop();
            return false;
        }
        running_ = true;
        return true;
    }

    void stop() {
        if (poll_ && running_) avahi_threaded_poll_stop(poll_);
        running_ = false;
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        if (poll_) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool running_ = false;
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser() : impl_(std::make_unique<Impl>()) {}
AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

bool AvahiServiceAdvertiser::advertise(const std::string& name, const std::string& type, std::uint16_t port) {
    return impl_->start(name, type, port);
}

void AvahiServiceAdvertiser::withdraw() { impl_->stop(); }

}  // namespace velmor::transport::quic
