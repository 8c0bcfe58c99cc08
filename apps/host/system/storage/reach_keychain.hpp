#pragma once
// The per-device reach keys, kept as one opaque blob in an item "reach-keys" (label "Velmor Host reach
// keys") of the store this run chose for the host's secrets. An item that could not be read is never
// saved over: a save then goes through only once the item is known to be absent, so a keyring that was
// locked at start-up cannot cost the other devices their keys. Every call blocks (D-Bus, an unlock
// prompt, a file flush); the awaitable forms run on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_secret_store.hpp"

namespace velmor::hostsystem {

class ReachKeychain : public std::enable_shared_from_this<ReachKeychain> {
  public:
    struct Read {
        enum class Outcome : std::uint8_t { found, absent, unreadable };
        Outcome outcome = Outcome::absent;
        std::vector<std::uint8_t> blob;  // found only

        // The saved blob to load the keys from: none when absent or unreadable.
        std::optional<std::vector<std::uint8_t>> saved() const {
            return outcome == Outcome::found ? std::optional(blob) : std::nullopt;
        }
    };

    static std::shared_ptr<ReachKeychain> make(std::shared_ptr<hostsupport::HostSecretStore> store);

    // Never throws: a store failure reads as unreadable.
    Read read();
    // True when the store took the blob; false when it failed, or when the item is there but was not read
    // (the last read failed, or none was made): its keys would be lost.
    bool save(std::span<const std::uint8_t> blob);

    asio::awaitable<Read> readLater();
    asio::awaitable<bool> saveLater(std::vector<std::uint8_t> blob);

  private:
    explicit ReachKeychain(std::shared_ptr<hostsupport::HostSecretStore> store) : store_(std::move(store)) {}

    std::shared_ptr<hostsupport::HostSecretStore> store_;
    std::mutex mutex_;    // one call at a time
    bool known_ = false;  // the item was read (or found absent) and no read has failed since
};

}  // namespace velmor::hostsystem
