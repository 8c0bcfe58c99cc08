#pragma once
// Keeps the one signed reachable-Mac record in line with reach: writes it while reach is on and devices
// are paired, rewrites it before it grows stale or when what it says changes, and deletes it otherwise.
// After a new host identity, every record this host wrote earlier is cleared first; that clearing stays
// pending across restarts until it succeeds. Failures never reach the caller: they wait a minute before
// the next unforced try, and show in the status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/hostsupport/host_control.hpp"
#include "kit/protocol/reachable_mac_payload.hpp"
#include "kit/reach/reachable_mac_cloud_store.hpp"
#include "kit/transport/quic/host_identity.hpp"

namespace velmor::hostsupport {

// What one record update asks for.
struct ReachableMacInputs {
    bool isReachOn = false;
    bool hasPairedDevices = false;
    std::string name;  // as the owner sees it; cleaned when written
    std::uint16_t port = 0;
    std::vector<std::vector<std::uint8_t>> ipv6Addresses;  // only 16-byte ones are published
    std::optional<protocol::ReachableMacPayload::ReflectedIPv4> reflectedIPv4;
    std::uint8_t routerKind = 0;
    std::vector<std::string> voruRegions;

    // A record is wanted only with reach on and at least one paired device.
    bool isOn() const noexcept { return isReachOn && hasPairedDevices; }
    friend bool operator==(const ReachableMacInputs&, const ReachableMacInputs&) = default;
};

class ReachableMacPublisher {
  public:
    static constexpr std::chrono::seconds rewriteInterval{1800};
    static constexpr std::chrono::seconds retryDelay{60};

    // What the publisher last did.
    struct Published {
        enum class Kind : std::uint8_t { unknown, written, deleted };
        Kind kind = Kind::unknown;
        ReachableMacInputs inputs;      // written only
        std::chrono::nanoseconds at{};  // written only: the elapsed time of that update
        friend bool operator==(const Published&, const Published&) = default;
    };

    // The clocks and what is kept between runs. Each is called on the publisher's strand and must be safe to
    // call from any thread.
    struct Surroundings {
        std::function<std::uint64_t()> wallMillis;          // Unix milliseconds
        std::function<std::chrono::nanoseconds()> elapsed;  // monotonic
        std::function<std::optional<std::uint64_t>()> loadSequence;
        std::function<void(std::uint64_t)> saveSequence;
        // Whether clearing the records of an earlier identity is still to be done.
        std::function<bool()> loadClearPending;
        std::function<void(bool)> saveClearPending;
    };

    struct Snapshot {
        std::optional<reach::ReachableMacCloudStatus> cloudStatus;
        Published published;
        std::uint64_t writes = 0;
        std::uint64_t deletes = 0;
        bool clearsEarlierRecords = false;
        std::optional<std::chrono::nanoseconds> retryAfter;
    };

    // Keeps the identity's fingerprint and private key, not its certificate. With `isNewIdentity` the
    // pending clearing is stored at once.
    ReachableMacPublisher(asio::any_io_executor executor, const transport::quic::HostIdentity& identity,
                          bool isNewIdentity, std::shared_ptr<reach::ReachableMacCloudStore> cloud,
                          Surroundings surroundings);
    ReachableMacPublisher(const ReachableMacPublisher&) = delete;
    ReachableMacPublisher& operator=(const ReachableMacPublisher&) = delete;

    const std::string& recordName() const noexcept { return recordName_; }

    Snapshot snapshot() const;
    HostICloudRecordStatus controlStatus() const;
    std::optional<reach::ReachableMacCloudStatus> cloudStatus() const { return snapshot().cloudStatus; }
    std::uint64_t writes() const { return snapshot().writes; }
    std::uint64_t deletes() const { return snapshot().deletes; }
    // True when these inputs want a record and the last account status seen is noAccount.
    bool showsRecordStoreOff(const ReachableMacInputs& inputs) const;

    // Asks the store for its status and keeps it; an account that became available ends the retry wait.
    asio::awaitable<reach::ReachableMacCloudStatus> checkAccount();
    // Brings the record in line with the inputs. An update while another runs is dropped; an unforced one
    // does nothing when nothing is due or a failure's retry wait is running. Never throws.
    asio::awaitable<void> update(ReachableMacInputs inputs, bool force);

  private:
    asio::awaitable<reach::ReachableMacCloudStatus> askStatus();
    bool isDue(const ReachableMacInputs& inputs, std::chrono::nanoseconds now) const;
    asio::awaitable<void> run(ReachableMacInputs inputs, bool force);
    asio::awaitable<void> write(const ReachableMacInputs& inputs);
    void failed(std::chrono::nanoseconds now);
    void succeeded(Published published, bool wrote);

    asio::strand<asio::any_io_executor> strand_;
    std::array<std::uint8_t, 32> fingerprint_{};
    std::array<std::uint8_t, transport::quic::HostIdentity::privateKeyByteCount> privateKey_{};
    std::string recordName_;
    std::shared_ptr<reach::ReachableMacCloudStore> cloud_;
    Surroundings surroundings_;

    mutable std::mutex mutex_;  // guards the state below for readers off the strand; never held across a wait
    Snapshot state_;
    bool isBusy_ = false;
};

}  // namespace velmor::hostsupport
