#include "apps/host/system/storage/reach_keychain.hpp"

#include <exception>

#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {

namespace {
const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "storage");
constexpr auto item = hostsupport::HostSecret::reachKeys;
}  // namespace

std::shared_ptr<ReachKeychain> ReachKeychain::make(std::shared_ptr<hostsupport::HostSecretStore> store) {
    return std::shared_ptr<ReachKeychain>(new ReachKeychain(std::move(store)));
}

ReachKeychain::Read ReachKeychain::read() {
    std::lock_guard lock(mutex_);
    try {
        auto bytes = store_->read(item);
        known_ = true;
        if (!bytes) return {Read::Outcome::absent, {}};
        return {Read::Outcome::found, std::move(*bytes)};
    } catch (const std::exception& error) {
        known_ = false;
        log.error("the reach keys cannot be read from the keyring: {}", error.what());
        return {Read::Outcome::unreadable, {}};
    }
}

bool ReachKeychain::save(std::span<const std::uint8_t> blob) {
    std::lock_guard lock(mutex_);
    try {
        if (!known_) {
            // The caller's keys were not loaded from the item (it could not be read): only an item that is
            // not there may be written now.
            if (store_->contains(item)) {
                log.warning("the reach keys are not saved: the keyring item could not be read at start");
                return false;
            }
            known_ = true;
        }
        store_->replace(blob, item);
        return true;
    } catch (const std::exception& error) {
        log.error("the reach keys cannot be saved to the keyring: {}", error.what());
        return false;
    }
}

// The work is named rather than a temporary of the co_await: g++ 12 may destroy such temporaries twice.
asio::awaitable<ReachKeychain::Read> ReachKeychain::readLater() {
    auto work = [self = shared_from_this()] { return self->read(); };
    co_return co_await support::runBlocking(std::move(work));
}

asio::awaitable<bool> ReachKeychain::saveLater(std::vector<std::uint8_t> blob) {
    auto work = [self = shared_from_this(), blob = std::move(blob)] { return self->save(blob); };
    co_return co_await support::runBlocking(std::move(work));
}

}  // namespace velmor::hostsystem
