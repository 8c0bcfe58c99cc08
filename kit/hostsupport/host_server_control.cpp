/*
 * Answers control requests from the host server's live state, copied into plain result values:
 * times become Unix seconds, identifiers and addresses become text. Status and unpairing both
 * render paired devices through `describe`. Unpairing reads the device list, narrows it with
 * `matches`, and asks the server to revoke only when exactly one device is left. Expected failures
 * come back as `HostControlFailure` values; the pairing path also turns any other standard
 * exception into one, while status and unpairing let exceptions from the server through.
 */
#include "kit/hostsupport/host_server_control.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/pairing/pairing_link.hpp"

namespace velmor::hostsupport {

using transport::PairedDevice;
using transport::wiring::HostServerError;

namespace {

// Whole seconds since the Unix epoch. The cast cuts toward zero, so 12.9 s becomes 12 and an
// expiry is never shown later than it is.
std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Unicode default lower-casing, the same in every locale.
std::string lowerCased(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps "I" mapping to "i" even when the process runs under a Turkish locale,
    // where it would become a dotless i and the comparisons in `matches` would miss.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// User-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Without a break iterator the code points are counted instead. That number can be higher: "e"
    // followed by a combining accent is one cluster but two code points.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
    breaks->setText(unicode);
    std::size_t count = 0;
    // The iterator starts at boundary 0 and each `next()` returns the end of one cluster, so the
    // number of steps is the number of characters. Empty text gives `DONE` at once and a count of
    // 0.
    for (auto at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    return count;
}

HostControlFailure failure(HostControlFailure::Code code, const char* message) { return HostControlFailure(code, message); }

}  // namespace

// Leaves `address` unset, since a pairing record is not a connection; `controlStatus` fills it for
// the connected device.
HostControlDevice HostServerControl::describe(const PairedDevice& device) {
    HostControlDevice out;
    out.id = device.id.description();
    out.name = device.name;
    out.pairedAt = unixSeconds(device.pairedAt);
    return out;
}

std::vector<PairedDevice> HostServerControl::matches(std::string_view query, const std::vector<PairedDevice>& devices) {
    // Only the query is lowered for the identifier comparisons; `description()` is compared as it
    // stands, so they rely on it producing lower-case text.
    const auto lowered = lowerCased(query);
    std::vector<PairedDevice> found;
    for (const auto& device : devices) {
        if (device.id.description() == lowered) found.push_back(device);
    }
    // A complete identifier settles the matter before names are looked at, so a device that was
    // named after another one's identifier cannot make the answer ambiguous.
    if (!found.empty()) return found;

    std::vector<PairedDevice> byName;
    for (const auto& device : devices) {
        if (lowerCased(device.name) == lowered) byName.push_back(device);
    }
    // Three characters such as "ab1" are tried as a name only, while "ab12" may also be the start
    // of an identifier. The limit also keeps an empty query, which every identifier begins with,
    // out of the prefix search; it can still match a device whose name is empty.
    if (characterCount(lowered) > 3) {
        for (const auto& device : devices) {
            if (device.id.description().starts_with(lowered)) found.push_back(device);
        }
        // A prefix never decides alone against a device that bears the text as its name: the owner may
        // have meant either, so both count and nothing is removed.
        if (!found.empty()) {
            for (const auto& device : byName) {
                // A device found by both prefix and name is listed once. Counted twice, it would
                // make `controlUnpair` report an ambiguous device when there is just one.
                if (std::none_of(found.begin(), found.end(), [&](const PairedDevice& d) { return d.id == device.id; })) {
                    found.push_back(device);
                }
            }
            return found;
        }
    }
    // Reached when the text is too short for a prefix or no identifier begins with it; empty when
    // no name matches either.
    return byName;
}

// Gives the same answer as `controlPairMade` and drops the serial, for callers that do not need to
// follow the token.
asio::awaitable<HostControlPairResult> HostServerControl::controlPair() {
    auto made = co_await controlPairMade();
    co_return std::move(made.result);
}

asio::awaitable<HostServerControl::MadePairing> HostServerControl::controlPairMade() {
    try {
        const auto code = co_await server_->makePairingPayload();
        HostControlPairing pairing;
        pairing.link = transport::PairingLink::url(code.payload);
        pairing.hostName = code.payload.hostName;
        for (const auto& address : code.payload.addresses) pairing.addresses.push_back(address.description());
        pairing.port = code.payload.port;
        pairing.expiresAt = unixSeconds(code.expiresAt);
        // The serial travels beside the pairing rather than inside it, so the caller can recognise
        // this token later without the serial becoming part of the answer.
        co_return MadePairing{pairing, code.serial};
    } catch (const HostServerError& error) {
        switch (error.kind()) {
            case HostServerError::Kind::notListening:
                co_return MadePairing{failure(HostControlFailure::Code::notListening,
                                              "Velmor is running but not accepting connections."),
                                      std::nullopt};
            case HostServerError::Kind::noUsableAddress:
                co_return MadePairing{failure(HostControlFailure::Code::noUsableAddress,
                                              "This computer has no local network or Tailscale address a device could "
                                              "connect to."),
                                      std::nullopt};
            // Other kinds leave the switch and end at the general `internalError` answer below,
            // the same one that other standard exceptions reach.
            default: break;
        }
    } catch (const std::exception&) {
    }
    co_return MadePairing{failure(HostControlFailure::Code::internalError, "The pairing link could not be made."),
                          std::nullopt};
}

asio::awaitable<HostControlStatus> HostServerControl::controlStatus() {
    const auto snapshot = co_await server_->status();
    HostControlStatus status;
    status.hostName = snapshot.hostName;
    status.port = snapshot.port;
    for (const auto& address : snapshot.addresses) status.addresses.push_back(address.description());
    status.isPairingActive = snapshot.isPairingActive;
    auto paired = snapshot.paired;
    // Oldest pairing first. The comparison uses the full time points, not the shortened seconds,
    // and devices with equal times keep the order they had in the snapshot.
    std::stable_sort(paired.begin(), paired.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
    for (const auto& device : paired) status.paired.push_back(describe(device));
    if (const auto* connected = snapshot.connected()) {
        HostControlDevice device;
        device.id = connected->id.description();
        const auto record = std::find_if(snapshot.paired.begin(), snapshot.paired.end(),
                                         [&](const PairedDevice& d) { return d.id == connected->id; });
        // A connected device without a record in this snapshot is still reported, by its
        // identifier and address, with name and pairing time left at their defaults.
        if (record != snapshot.paired.end()) {
            device.name = record->name;
            device.pairedAt = unixSeconds(record->pairedAt);
        }
        if (connected->address) device.address = connected->address->description();
        status.connected = std::move(device);
    }
    co_return status;
}

asio::awaitable<HostControlUnpairResult> HostServerControl::controlUnpair(std::string query) {
    const auto devices = co_await server_->authority()->devices()->allDevices();
    const auto found = matches(query, devices);
    if (found.empty()) {
        co_return failure(HostControlFailure::Code::deviceNotFound, "No paired device matches that name or identifier.");
    }
    // Nothing is removed on a guess: two devices both named "Phone" end here, and the owner has to
    // repeat the request with an identifier.
    if (found.size() > 1) {
        co_return failure(HostControlFailure::Code::ambiguousDevice,
                          "More than one paired device matches. Use the identifier from velmorctl status.");
    }
    const auto& chosen = found.front();
    // The list was read before this await, so the device may have been removed in the meantime;
    // `notPaired` covers that case even though `matches` found it.
    switch (co_await server_->revoke(chosen.id)) {
        case transport::DeviceRemoval::notPaired:
            co_return failure(HostControlFailure::Code::deviceNotFound, "That device is no longer paired.");
        case transport::DeviceRemoval::removedNotSaved: {
            // Removed for this run only: told as a failure, or the owner would trust a removal that a
            // restart undoes.
            const auto shown = chosen.name.empty() ? chosen.id.description() : chosen.name;
            co_return HostControlFailure(
                HostControlFailure::Code::internalError,
                shown + " is unpaired and disconnected for now, but the change could not be saved in the data "
                        "folder: when Velmor restarts, " + shown + " will be paired again. Make the data folder "
                        "writable; Velmor saves the change with its next save.");
        }
        case transport::DeviceRemoval::removedAndSaved: break;
    }
    // Built from the copy taken before the removal, because the server no longer holds the record
    // at this point.
    co_return describe(chosen);
}

}  // namespace velmor::hostsupport
