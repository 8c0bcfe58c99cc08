#pragma once
// Announcing the listener on the local network (DNS-SD), behind a small interface: Avahi on Linux, an
// in-memory recorder for tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmor::transport::quic {

class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;
    // False when the service cannot be announced (no daemon, refused name); the listener serves anyway.
    virtual bool advertise(const std::string& name, const std::string& type, std::uint16_t port) = 0;
    virtual void withdraw() = 0;
};

// Through the Avahi daemon on the system bus.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    AvahiServiceAdvertiser();
    ~AvahiServiceAdvertiser() override;
    bool advertise(const std::string& name, const std::string& type, std::uint16_t port) override;
    void withdraw() override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Records what would be announced.
class InMemoryServiceAdvertiser final : public ServiceAdvertiser {
public:
    struct Announcement {
        std::string name;
        std::string type;
        std::uint16_t port = 0;
        friend bool operator==(const Announcement&, const Announcement&) = default;
    };
    explicit InMemoryServiceAdvertiser(bool succeeds = true) : succeeds_(succeeds) {}
    bool advertise(const std::string& name, const std::string& type, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        if (!succeeds_) return false;
        current_ = Announcement{name, type, port};
        return true;
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        current_.reset();
    }
    std::optional<Announcement> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    mutable std::mutex mutex_;
    bool succeeds_;
    std::optional<Announcement> current_;
};

}  // namespace velmor::transport::quic
