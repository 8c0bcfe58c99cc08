#pragma once
// Where the per-device reach keys live. ReachKeyStore is what the reach code reads, adds and removes keys
// through; BlobReachKeyStore holds them in memory and writes them all as one blob (version byte 0x01,
// then per device, in ascending identifier order, its 16 identifier bytes and 32 key bytes) through a save
// function the host program gives it (the keyring item "reach-keys").

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/fifo_lock.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/support/error.hpp"

namespace velmor::reach {

using ReachKeys = std::map<transport::DeviceID, protocol::ReachKey>;

class ReachKeyStore {
public:
    virtual ~ReachKeyStore() = default;
    virtual asio::awaitable<std::optional<protocol::ReachKey>> key(transport::DeviceID device) = 0;
    // Keeps a key the device already has; throws when the new key could not be saved.
    virtual asio::awaitable<void> store(protocol::ReachKey key, transport::DeviceID device) = 0;
    virtual asio::awaitable<void> remove(transport::DeviceID device) = 0;
    virtual asio::awaitable<ReachKeys> allKeys() = 0;
    // Drops the keys of the devices not in the set.
    virtual asio::awaitable<void> retain(std::set<transport::DeviceID> only) = 0;
};

class BlobReachKeyStore final : public ReachKeyStore, public std::enable_shared_from_this<BlobReachKeyStore> {
public:
    class Failure : public support::Error {
    public:
        enum class Kind : std::uint8_t { saveFailed };
        explicit Failure(Kind kind = Kind::saveFailed) : support::Error("saveFailed"), kind_(kind) {}
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // Writes the whole blob; true when it was stored. Awaited on the store's strand, one write at a time
    // in the order of the changes (a keyring write runs on the blocking pool).
    using Save = std::function<asio::awaitable<bool>(std::vector<std::uint8_t>)>;

    static constexpr std::uint8_t formatVersion = 0x01;
    static constexpr std::size_t recordBytes = 16 + protocol::ReachKey::byteCount;

    // Decodes `saved` when present; writes nothing, not even when the saved blob was unreadable.
    static std::shared_ptr<BlobReachKeyStore> make(asio::any_io_executor executor,
                                                   std::optional<std::vector<std::uint8_t>> saved, Save save);

    asio::awaitable<std::optional<protocol::ReachKey>> key(transport::DeviceID device) override;
    asio::awaitable<void> store(protocol::ReachKey key, transport::DeviceID device) override;
    asio::awaitable<void> remove(transport::DeviceID device) override;
    asio::awaitable<ReachKeys> allKeys() override;
    asio::awaitable<void> retain(std::set<transport::DeviceID> only) override;
    // The latest write failed, so the saved blob is older than the keys held.
    asio::awaitable<bool> hasUnsavedChanges();

    static std::vector<std::uint8_t> encode(const ReachKeys& keys);
    // An empty map for a blob that is empty, of another version or of a length that is not 1 + 48 × N;
    // a record whose key is unusable is skipped; a later record of the same device wins.
    static ReachKeys decode(std::span<const std::uint8_t> blob);

private:
    struct Private {};

public:
    BlobReachKeyStore(Private, asio::any_io_executor executor, ReachKeys keys, Save save);

private:
    asio::strand<asio::any_io_executor> strand_;
    FifoLock turn_;  // one operation at a time, so writes follow the changes in order
    ReachKeys keys_;
    Save save_;
    bool hasUnsavedChanges_ = false;
};

// The reach keys in memory only, for tests and for a host without a keyring.
std::shared_ptr<BlobReachKeyStore> inMemoryReachKeyStore(asio::any_io_executor executor);

}  // namespace velmor::reach
