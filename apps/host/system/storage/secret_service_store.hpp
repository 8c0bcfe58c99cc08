#pragma once
// The host's secrets as items of the user's Secret Service (gnome-keyring, KWallet ...) through libsecret:
// schema "com.dalvon.velmor.host" with the attributes service and account, binary values. New items go
// beside the ones the service already holds; without any, into the "login" collection, else into the
// service's default one. Every call blocks on D-Bus and perhaps an unlock prompt; run it on the blocking
// pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/hostsupport/host_secret_store.hpp"

namespace velmor::hostsystem {

class SecretServiceStore final : public hostsupport::HostSecretStore {
  public:
    // Connects to the Secret Service on the session bus and picks the collection new items go into. Throws
    // HostStorageError::keychain when no session bus is known (a bus is never started for this) or no Secret
    // Service answers on it, and HostStorageError::cannotStore when the service holds none of the host's
    // items and cannot keep new ones (no collection to keep them in, or a write it refuses). A service that
    // holds none yet is tried with a write of a check item, removed at once.
    static std::shared_ptr<SecretServiceStore> connect();

    // The label each item is added with ("Velmor Host identity" ...).
    static std::string_view label(hostsupport::HostSecret secret);

    // A read of an item the service holds but cannot give (locked, prompt dismissed) throws
    // HostStorageError::keychain with SECRET_ERROR_IS_LOCKED: it never reads as absent.
    std::optional<std::vector<std::uint8_t>> read(hostsupport::HostSecret secret) override;
    // Throws HostStorageError::keychain with SECRET_ERROR_ALREADY_EXISTS over an existing item.
    void add(std::span<const std::uint8_t> bytes, hostsupport::HostSecret secret) override;
    // Never prompts: locked items count as present.
    // Stores over an existing item of the same name (its data and label), else adds one.
    void replace(std::span<const std::uint8_t> bytes, hostsupport::HostSecret secret) override;
    bool contains(hostsupport::HostSecret secret) override;
    void remove(hostsupport::HostSecret secret) override;

    // The D-Bus path of the collection new items go into.
    const std::string& collection() const noexcept { return collection_; }

  private:
    explicit SecretServiceStore(std::string collection) : collection_(std::move(collection)) {}

    std::string collection_;
};

// True when the session bus's address is known without starting a bus: $DBUS_SESSION_BUS_ADDRESS (other
// than an autolaunch address) or the socket $XDG_RUNTIME_DIR/bus.
bool sessionBusIsKnown();

}  // namespace velmor::hostsystem
