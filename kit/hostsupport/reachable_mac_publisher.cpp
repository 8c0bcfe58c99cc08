/*
 * Decides whether the signed record has to be written, rewritten or deleted, and carries that out
 * against the cloud store. An update runs on the strand: it passes the busy, retry and due checks,
 * asks for the account status, then clears, deletes or writes. It finishes through one of two
 * small methods that record the outcome and release the busy flag. The mutex covers the state
 * shared with readers on other threads and is released before each wait on the store.
 */
#include "kit/hostsupport/reachable_mac_publisher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "kit/protocol/mac_name.hpp"
#include "kit/protocol/reachable_mac_record.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsupport {

namespace {
const support::Logger& recordLog = *new support::Logger("com.dalvon.velmor.reach", "record");

using reach::ReachableMacCloudStatus;
using PublishedKind = ReachableMacPublisher::Published::Kind;

// Fields whose change asks for a rewrite (the switch and pairing state only decide on or off).
bool saysTheSame(const ReachableMacInputs& a, const ReachableMacInputs& b) {
    // The vectors compare in order, so the same addresses listed differently count as a change.
    // The name is compared as given, before cleaning, so two names that clean to the same text
    // still cause a rewrite.
    return a.name == b.name && a.port == b.port && a.ipv6Addresses == b.ipv6Addresses &&
           a.reflectedIPv4 == b.reflectedIPv4 && a.routerKind == b.routerKind &&
           a.voruRegions == b.voruRegions;
}
}  // namespace

// The record name is computed from fingerprint_, which works because members are initialized in
// declaration order and fingerprint_ is declared first. Keep that order in the class.
ReachableMacPublisher::ReachableMacPublisher(asio::any_io_executor executor,
                                             const transport::quic::HostIdentity& identity,
                                             bool isNewIdentity,
                                             std::shared_ptr<reach::ReachableMacCloudStore> cloud,
                                             Surroundings surroundings)
    : strand_(asio::make_strand(std::move(executor))),
      fingerprint_(identity.fingerprint().bytes()),
      privateKey_(identity.privateKey()),
      recordName_(protocol::ReachableMacRecord::recordName(fingerprint_)),
      cloud_(std::move(cloud)),
      surroundings_(std::move(surroundings)) {
    // Stored before any request goes out, so a restart before the clearing has succeeded finds it
    // through loadClearPending even though the identity is no longer new.
    if (isNewIdentity && surroundings_.saveClearPending) surroundings_.saveClearPending(true);
    state_.clearsEarlierRecords =
        isNewIdentity || (surroundings_.loadClearPending && surroundings_.loadClearPending());
}

ReachableMacPublisher::Snapshot ReachableMacPublisher::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

HostICloudRecordStatus ReachableMacPublisher::controlStatus() const {
    const auto state = snapshot();
    // The account status outranks the last action: a record written earlier still shows as
    // signedOut once the account is seen to be gone.
    if (!state.cloudStatus) return HostICloudRecordStatus::waiting;
    switch (*state.cloudStatus) {
        case ReachableMacCloudStatus::noAccount:
            return HostICloudRecordStatus::signedOut;
        case ReachableMacCloudStatus::unavailable:
            return HostICloudRecordStatus::unavailable;
        case ReachableMacCloudStatus::available:
            break;
    }
    switch (state.published.kind) {
        case PublishedKind::unknown:
            return HostICloudRecordStatus::waiting;
        case PublishedKind::written:
            return HostICloudRecordStatus::written;
        case PublishedKind::deleted:
            return HostICloudRecordStatus::deleted;
    }
    return HostICloudRecordStatus::waiting;
}

bool ReachableMacPublisher::showsRecordStoreOff(const ReachableMacInputs& inputs) const {
    return inputs.isOn() && snapshot().cloudStatus == ReachableMacCloudStatus::noAccount;
}

asio::awaitable<ReachableMacCloudStatus> ReachableMacPublisher::askStatus() {
    try {
        co_return co_await cloud_->status();
    } catch (const std::exception& error) {
        // A store must answer, never throw; one that throws anyway cannot take a record now.
        recordLog.notice("the record store could not tell its status: {}", error.what());
        co_return ReachableMacCloudStatus::unavailable;
    }
}

asio::awaitable<ReachableMacCloudStatus> ReachableMacPublisher::checkAccount() {
    auto body = [this]() -> asio::awaitable<ReachableMacCloudStatus> {
        const auto status = co_await askStatus();
        std::lock_guard lock(mutex_);
        // Only a change to available ends the wait. If the status was already available when a
        // write failed, checking the account again leaves the retry delay in force.
        if (status == ReachableMacCloudStatus::available && state_.cloudStatus != status)
            state_.retryAfter.reset();
        state_.cloudStatus = status;
        co_return status;
    };
    // The closure is a named local because its coroutine reads `this` through the closure object,
    // which has to live until this await ends.
    co_return co_await support::onStrand(strand_, body());
}

bool ReachableMacPublisher::isDue(const ReachableMacInputs& inputs, std::chrono::nanoseconds now) const {
    std::lock_guard lock(mutex_);
    // A pending clearing makes every update due, even with reach off or right after a write.
    if (state_.clearsEarlierRecords) return true;
    switch (state_.published.kind) {
        case PublishedKind::unknown:
            return true;
        case PublishedKind::deleted:
            return inputs.isOn();
        case PublishedKind::written:
            // A record written at 100 s with unchanged inputs is not due at 1899 s but is at 1900
            // s, when the 1800 s interval has passed.
            return !inputs.isOn() || !saysTheSame(inputs, state_.published.inputs) ||
                   now - state_.published.at >= rewriteInterval;
    }
    return true;
}

asio::awaitable<void> ReachableMacPublisher::update(ReachableMacInputs inputs, bool force) {
    co_await support::onStrand(strand_, run(std::move(inputs), force));
}

void ReachableMacPublisher::failed(std::chrono::nanoseconds now) {
    std::lock_guard lock(mutex_);
    // The wait counts from the start of the update, not from the moment it failed: one begun at
    // 500 s that fails at 520 s may be tried again from 560 s.
    state_.retryAfter = now + retryDelay;
    isBusy_ = false;
}

void ReachableMacPublisher::succeeded(Published published, bool wrote) {
    std::lock_guard lock(mutex_);
    state_.published = std::move(published);
    // One update moves one counter. A clearing followed by a write counts as a write only; a
    // clearing with the record unwanted counts as a single delete.
    ++(wrote ? state_.writes : state_.deletes);
    state_.retryAfter.reset();
    isBusy_ = false;
}

asio::awaitable<void> ReachableMacPublisher::run(ReachableMacInputs inputs, bool force) {
    const auto now = surroundings_.elapsed();
    {
        std::lock_guard lock(mutex_);
        // The strand alone does not prevent overlap, since another update can start while this one
        // is suspended on the store. Force skips the retry wait and the due check, but not this
        // one.
        if (isBusy_) co_return;
        if (!force && state_.retryAfter && now < *state_.retryAfter) co_return;
    }
    if (!force && !isDue(inputs, now)) co_return;
    bool clearing = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing is awaited between the busy check and this line, so no other update on the
        // strand can slip in between.
        isBusy_ = true;
        clearing = state_.clearsEarlierRecords;
    }

    const auto status = co_await askStatus();
    {
        std::lock_guard lock(mutex_);
        state_.cloudStatus = status;
    }
    // An account that cannot take a record is handled like a failed write: the retry wait starts,
    // and the published state and any pending clearing stay as they were.
    if (status != ReachableMacCloudStatus::available) {
        failed(now);
        co_return;
    }

    try {
        if (clearing) {
            co_await cloud_->deleteAllRecords();
            // Dropped only once the store has deleted everything. If the delete throws, both the
            // stored and the in-memory flag stay set and the next update clears again.
            if (surroundings_.saveClearPending) surroundings_.saveClearPending(false);
            {
                std::lock_guard lock(mutex_);
                state_.clearsEarlierRecords = false;
            }
            recordLog.info("earlier reachable records cleared");
            // The clearing has removed this host's current record too, so no separate delete is
            // needed when none is wanted.
            if (!inputs.isOn()) {
                succeeded({PublishedKind::deleted, {}, {}}, false);
                co_return;
            }
        } else if (!inputs.isOn()) {
            co_await cloud_->deleteRecord(recordName_);
            succeeded({PublishedKind::deleted, {}, {}}, false);
            co_return;
        }
        co_await write(inputs);
        succeeded({PublishedKind::written, std::move(inputs), now}, true);
    } catch (const std::exception& error) {
        recordLog.notice("the reachable record could not be updated: {}", error.what());
        failed(now);
    }
}

asio::awaitable<void> ReachableMacPublisher::write(const ReachableMacInputs& inputs) {
    const std::uint64_t ms = surroundings_.wallMillis();
    protocol::ReachableMacPayload payload;
    payload.fingerprint = fingerprint_;
    payload.name = protocol::MacName::cleaned(inputs.name);
    payload.sequence = protocol::ReachableMacCheck::nextSequence(
        surroundings_.loadSequence ? surroundings_.loadSequence() : std::nullopt, ms);
    // Whole seconds, rounded down: 5999 ms becomes 5. The expiry is built on this rounded value.
    payload.writtenAt = ms / 1000;
    payload.validUntil = payload.writtenAt + protocol::ReachableMacPayload::validity;
    payload.isReachOn = inputs.isReachOn;
    payload.port = inputs.port;
    for (const auto& address : inputs.ipv6Addresses) {
        // The limit counts kept addresses, not those looked at, so a skipped 4-byte entry does not
        // take the place of a later 16-byte one. When there are too many, the earliest stay.
        if (payload.ipv6Addresses.size() == protocol::ReachableMacPayload::maxIPv6Addresses) break;
        if (address.size() != 16) continue;
        auto& kept = payload.ipv6Addresses.emplace_back();
        std::copy(address.begin(), address.end(), kept.begin());
    }
    payload.reflectedIPv4 = inputs.reflectedIPv4;
    // A router kind above the limit is lowered to it, and surplus regions are cut from the end, so
    // oversized inputs do not stop the record from being written.
    payload.routerKind = std::min(inputs.routerKind, protocol::ReachableMacPayload::maxRouterKind);
    const auto regions = std::min(inputs.voruRegions.size(), protocol::ReachableMacPayload::maxVoruRegions);
    payload.voruRegions.assign(inputs.voruRegions.begin(), inputs.voruRegions.begin() + regions);

    reach::ReachableMacFields fields;
    fields.payload = payload.encoded();
    // The signature covers exactly the encoded bytes that are saved, so every payload field has to
    // be set before encoding.
    const auto signature = protocol::ReachableMacRecord::sign(fields.payload, privateKey_);
    fields.signature.assign(signature.begin(), signature.end());
    // The number is used up before the save, so a failed save never hands it out twice.
    if (surroundings_.saveSequence) surroundings_.saveSequence(payload.sequence);
    co_await cloud_->save(recordName_, std::move(fields));
}

}  // namespace velmor::hostsupport
