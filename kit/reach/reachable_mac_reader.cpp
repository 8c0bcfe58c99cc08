/*
 * Turns a pinned fingerprint into a verified hint: it fetches the signed record, checks it against
 * the host's key and the stored high-water mark, and returns it only if the check accepts it.
 * Reading the mark, verifying and storing the new mark run on one strand with no suspension
 * between them, so overlapping calls cannot judge two records against the same old mark. The
 * rejection counts live on that strand too, so reading them also goes through it.
 */
#include "kit/reach/reachable_mac_reader.hpp"

#include <chrono>
#include <variant>

#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::ReachableMacHighWater;
using protocol::ReachableMacHint;
using protocol::ReachableMacRecord;
using protocol::ReachableMacRejection;

std::optional<ReachableMacHighWater> InMemoryReachableMacMarkStore::mark(const std::string& recordName) {
    std::lock_guard guard(lock_);
    const auto found = marks_.find(recordName);
    if (found == marks_.end()) return std::nullopt;
    return found->second;
}

// The lock is the store's own because readers with different strands may share one store. Erasing
// an absent mark does nothing.
void InMemoryReachableMacMarkStore::setMark(std::optional<ReachableMacHighWater> mark, const std::string& recordName) {
    std::lock_guard guard(lock_);
    if (mark) {
        marks_.insert_or_assign(recordName, *mark);
    } else {
        marks_.erase(recordName);
    }
}

std::uint64_t ReachableMacReader::systemSeconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
    // time, so it becomes 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::shared_ptr<ReachableMacReader> ReachableMacReader::make(asio::any_io_executor executor,
                                                             std::shared_ptr<ReachableMacSource> source,
                                                             std::shared_ptr<ReachableMacMarkStore> marks, Clock now) {
    // The default argument covers only an omitted clock; an empty function passed explicitly would
    // throw when called.
    if (!now) now = systemSeconds;
    return std::make_shared<ReachableMacReader>(Private{}, std::move(executor), std::move(source), std::move(marks),
                                                std::move(now));
}

ReachableMacReader::ReachableMacReader(Private, asio::any_io_executor executor, std::shared_ptr<ReachableMacSource> source,
                                       std::shared_ptr<ReachableMacMarkStore> marks, Clock now)
    : strand_(asio::make_strand(std::move(executor))),
      source_(std::move(source)),
      marks_(std::move(marks)),
      now_(std::move(now)) {}

asio::awaitable<std::optional<ReachableMacHint>> ReachableMacReader::hint(
    transport::CertificateFingerprint fingerprint, std::optional<std::vector<std::uint8_t>> hostPublicKey) {
    // The lambda captures nothing: what it needs is passed as parameters, which the coroutine's
    // frame owns while the fetch is suspended.
    co_return co_await support::onStrand(
        strand_,
        [](std::shared_ptr<ReachableMacReader> s, transport::CertificateFingerprint fingerprint,
           std::optional<std::vector<std::uint8_t>> key) -> asio::awaitable<std::optional<ReachableMacHint>> {
            if (!key) co_return std::nullopt;
            const auto recordName = ReachableMacRecord::recordName(fingerprint.bytes());
            auto source = s->source_;
            const auto fields = co_await source->fetch(recordName);
            if (!fields) co_return std::nullopt;
            // Read after the fetch, not before, so a mark stored by another call during the
            // suspension is the one checked against.
            const auto mark = s->marks_->mark(recordName);
            const auto outcome = protocol::ReachableMacCheck::verify(fields->payload, fields->signature, recordName,
                                                                    fingerprint.bytes(), *key, mark, s->now_());
            if (const auto* rejection = std::get_if<ReachableMacRejection>(&outcome)) {
                ++s->rejections_[*rejection];
                co_return std::nullopt;
            }
            const auto& accepted = std::get<ReachableMacHint>(outcome);
            s->marks_->setMark(accepted.highWater, recordName);
            co_return accepted;
        }(shared_from_this(), std::move(fingerprint), std::move(hostPublicKey)));
}

asio::awaitable<void> ReachableMacReader::forget(transport::CertificateFingerprint fingerprint) {
    auto drop = [s = shared_from_this(), fingerprint = std::move(fingerprint)] {
        s->marks_->setMark(std::nullopt, ReachableMacRecord::recordName(fingerprint.bytes()));
    };
    co_await support::onStrand(strand_, std::move(drop));
}

asio::awaitable<ReachableMacReader::Rejections> ReachableMacReader::rejections() {
    // Copies the map on the strand, so the caller gets a snapshot that later rejections do not
    // change.
    auto read = [s = shared_from_this()] { return s->rejections_; };
    co_return co_await support::onStrand(strand_, std::move(read));
}

}  // namespace velmor::reach
