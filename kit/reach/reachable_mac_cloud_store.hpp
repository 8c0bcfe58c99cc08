#pragma once
// Where the signed reachable-Mac record is kept for the owner's own devices: the store the host writes it
// through, and the source a reader fetches it from. Record names are ReachableMacRecord::recordName of the
// host's fingerprint on both sides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace velmor::reach {

enum class ReachableMacCloudStatus : std::uint8_t { available, noAccount, unavailable };
constexpr std::string_view rawValue(ReachableMacCloudStatus status) noexcept {
    switch (status) {
        case ReachableMacCloudStatus::available:
            return "available";
        case ReachableMacCloudStatus::noAccount:
            return "noAccount";
        case ReachableMacCloudStatus::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

// One stored record: the encoded payload and its signature.
struct ReachableMacFields {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> signature;
    friend bool operator==(const ReachableMacFields&, const ReachableMacFields&) = default;
};

class ReachableMacCloudStore {
  public:
    virtual ~ReachableMacCloudStore() = default;

    // Whether records can be written now. Never throws.
    virtual asio::awaitable<ReachableMacCloudStatus> status() = 0;
    // Writes the record under `recordName`, replacing a stored one. Throws on failure.
    virtual asio::awaitable<void> save(std::string recordName, ReachableMacFields fields) = 0;
    // Removes one record; an absent record is no error. Throws on failure.
    virtual asio::awaitable<void> deleteRecord(std::string recordName) = 0;
    // Removes every record this host has written, whatever its name. Throws on failure.
    virtual asio::awaitable<void> deleteAllRecords() = 0;
};

class ReachableMacSource {
  public:
    virtual ~ReachableMacSource() = default;

    // The stored record, or none (absent, unreadable, not a record). Never throws.
    virtual asio::awaitable<std::optional<ReachableMacFields>> fetch(std::string recordName) = 0;
};

}  // namespace velmor::reach
