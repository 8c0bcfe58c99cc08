/*
 * Exercises a store that holds at most one link token, whose bytes it makes itself, beside one
 * typed token, whose bytes and owner the caller supplies. Both are presented through the same
 * validate and spend calls, and serials let a caller ask about or cancel one particular token. The
 * fixture hands the store two clocks backed by plain members, so tests move time by assignment and
 * never sleep. Expiry follows the elapsed clock; the wall clock only gives the date shown.
 */
#include "kit/transport/pairing/pairing_token_store.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sstream>

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using StoreOutcome = PairingTokenStore::Outcome;
using State = PairingTokenStore::TypedTokenState;
using Bytes = std::vector<std::uint8_t>;

// Stands in as the owner of a typed token and counts how often it is cancelled.
struct Window final : TypedTokenOwner {
    int cancels = 0;
    asio::awaitable<void> cancel() override {
        ++cancels;
        // The co_return makes this a coroutine although it awaits nothing, so the count rises when
        // the body runs.
        co_return;
    }
};

class PairingTokenStoreTest : public ::testing::Test {
protected:
    // Both times are declared ahead of the store, so they are initialised before it and outlive
    // it. Their starting values lie far apart, which makes a mix-up of the two clocks show at
    // once.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
    support::ContinuousClock::time_point elapsed = support::ContinuousClock::time_point(5000s);
    // The lambdas capture the fixture and read its members when called, so a later change to
    // either time is seen by the store.
    PairingTokenStore store{PairingTokenStore::defaultLifetime, [this] { return now; }, [this] { return elapsed; }};

    // Time passes: both clocks move on.
    void pass(std::chrono::seconds d) {
        now += d;
        elapsed += d;
    }
    Bytes typedBytes = Bytes(16, 0x5A);
    std::shared_ptr<Window> window = std::make_shared<Window>();
};

TEST_F(PairingTokenStoreTest, LinkTokenLivesJustUnderThreeHundredSeconds) {
    const auto [token, serial] = store.createNumbered();
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(token.bytes.size(), 16u);
    EXPECT_EQ(token.expiresAt, now + 300s);
    // The lifetime excludes its end: the token is accepted at 299 seconds and expired at exactly
    // 300.
    pass(299s);
    EXPECT_EQ(store.validate(token.bytes), StoreOutcome::accepted);
    EXPECT_EQ(store.activeSerial(), 1u);
    pass(1s);
    EXPECT_FALSE(store.hasActiveToken());
    EXPECT_FALSE(store.activeSerial());
    // Validating an expired token does not drop it, which is why spend still answers expired on
    // the next line. It is spend that clears it.
    EXPECT_EQ(store.validate(token.bytes), StoreOutcome::expired);
    EXPECT_EQ(store.spend(token.bytes).outcome, StoreOutcome::expired);
    // Presenting it cleared it.
    EXPECT_EQ(store.validate(token.bytes), StoreOutcome::notActive);
}

// The wall clock set back (or forward) while a token lives neither stretches nor cuts its lifetime.
TEST_F(PairingTokenStoreTest, LifetimeRunsOnElapsedTimeWhateverTheWallClockDoes) {
    struct Case {
        const char* name;
        std::chrono::seconds wallStep;
    };
    const Case cases[] = {{"set back an hour", -3600s}, {"set forward an hour", 3600s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One store serves both rounds. The spend calls at the end of a round clear the old
        // tokens, and the new ones count their lifetime from the current elapsed time.
        const auto link = store.createNumbered().token;
        const auto serial = store.createTyped(typedBytes, window);
        EXPECT_EQ(link.expiresAt, now + 300s);  // shown as a date
        // Moves the wall clock alone. If lifetimes followed it, a step back of 3600 seconds would
        // keep the tokens alive for another hour, and a step forward would end them at once.
        now += c.wallStep;
        pass(299s);
        EXPECT_TRUE(store.hasActiveToken());
        EXPECT_EQ(store.typedState(serial), State::usable);
        pass(1s);
        EXPECT_FALSE(store.hasActiveToken());
        EXPECT_EQ(store.typedState(serial), State::gone);
        EXPECT_EQ(store.spend(link.bytes).outcome, StoreOutcome::expired);
        EXPECT_EQ(store.spend(typedBytes).outcome, StoreOutcome::notActive);  // cleared when the link bytes were presented
    }
}

TEST_F(PairingTokenStoreTest, LinkTokenIsSingleUse) {
    const auto token = store.create();
    EXPECT_EQ(store.validate(token.bytes), StoreOutcome::accepted);  // validating consumes nothing
    const auto first = store.spend(token.bytes);
    EXPECT_EQ(first.outcome, StoreOutcome::accepted);
    // Link tokens have no owner, so the accepted result carries a null pointer.
    EXPECT_EQ(first.typedOwner, nullptr);
    EXPECT_EQ(store.spend(token.bytes).outcome, StoreOutcome::notActive);

    const auto again = store.create();
    store.createTyped(typedBytes, window);
    EXPECT_EQ(store.spend(again.bytes).outcome, StoreOutcome::accepted);
    EXPECT_EQ(store.spend(again.bytes).outcome, StoreOutcome::mismatch);  // a typed token is live
}

TEST_F(PairingTokenStoreTest, OneLinkTokenAtATime) {
    const auto first = store.createNumbered();
    const auto second = store.createNumbered();
    EXPECT_EQ(second.serial, first.serial + 1);
    EXPECT_NE(first.token.bytes, second.token.bytes);
    // The replaced token leaves no trace of its own: its bytes are simply wrong for the live one,
    // hence mismatch and not expired.
    EXPECT_EQ(store.validate(first.token.bytes), StoreOutcome::mismatch);
    EXPECT_EQ(store.validate(second.token.bytes), StoreOutcome::accepted);
}

TEST_F(PairingTokenStoreTest, LengthsMustMatchExactly) {
    const auto token = store.create();
    // Both variants agree with the token over their common length, so a comparison that stopped at
    // the shorter one would accept them.
    Bytes shorter(token.bytes.begin(), token.bytes.end() - 1);
    Bytes longer = token.bytes;
    longer.push_back(0);
    EXPECT_EQ(store.validate(shorter), StoreOutcome::mismatch);
    EXPECT_EQ(store.validate(longer), StoreOutcome::mismatch);
    EXPECT_EQ(store.validate(Bytes{}), StoreOutcome::mismatch);
    // Wrong guesses do not use up the live token.
    EXPECT_TRUE(store.hasActiveToken());
}

TEST_F(PairingTokenStoreTest, NothingActive) {
    EXPECT_EQ(store.validate(Bytes(16, 1)), StoreOutcome::notActive);
    EXPECT_EQ(status(StoreOutcome::notActive), protocol::PairResponse::Status::pairingNotActive);
    EXPECT_EQ(status(StoreOutcome::expired), protocol::PairResponse::Status::expiredToken);
    EXPECT_EQ(status(StoreOutcome::mismatch), protocol::PairResponse::Status::invalidToken);
    EXPECT_EQ(status(StoreOutcome::accepted), protocol::PairResponse::Status::accepted);
}

TEST_F(PairingTokenStoreTest, TypedTokenSpentOnceAndOwnerHandedBack) {
    const auto serial = store.createTyped(typedBytes, window);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(store.typedSerial(), serial);
    EXPECT_EQ(store.typedState(serial), State::usable);
    // A serial that was not issued reads as gone, the same answer as for an expired or cancelled
    // token.
    EXPECT_EQ(store.typedState(serial + 1), State::gone);

    const auto spent = store.spend(typedBytes);
    EXPECT_EQ(spent.outcome, StoreOutcome::accepted);
    // Compares pointers, so spend has to hand back the very owner given to createTyped.
    EXPECT_EQ(spent.typedOwner, window);
    // Spent stays distinct from gone even though typedSerial is now empty, so holders of the
    // serial can tell success from expiry or cancellation.
    EXPECT_EQ(store.typedState(serial), State::spent);
    EXPECT_FALSE(store.typedSerial());
    // A spent token no longer counts as active, so its bytes give notActive and not mismatch.
    const auto again = store.spend(typedBytes);
    EXPECT_EQ(again.outcome, StoreOutcome::notActive);
    EXPECT_EQ(again.typedOwner, nullptr);
}

TEST_F(PairingTokenStoreTest, TypedTokenExpiryAndCancel) {
    const auto serial = store.createTyped(typedBytes, window);
    store.create();
    store.cancel();  // drops the link token only
    EXPECT_EQ(store.typedState(serial), State::usable);
    EXPECT_EQ(store.validate(typedBytes), StoreOutcome::accepted);
    pass(300s);
    EXPECT_EQ(store.typedState(serial), State::gone);
    EXPECT_EQ(store.spend(typedBytes).outcome, StoreOutcome::expired);
    EXPECT_EQ(store.validate(typedBytes), StoreOutcome::notActive);  // the expired token was dropped

    // The same bytes are used again under a new serial, so the serial alone tells the two tokens
    // apart when the old one is cancelled below.
    const auto next = store.createTyped(typedBytes, window);
    EXPECT_EQ(next, serial + 1);
    store.cancelTyped(serial);  // an old serial changes nothing
    EXPECT_EQ(store.typedState(next), State::usable);
    store.cancelTyped(next);
    EXPECT_EQ(store.typedState(next), State::gone);
}

TEST_F(PairingTokenStoreTest, CancellingBySerialSparesANewerLink) {
    const auto first = store.createNumbered();
    const auto second = store.createNumbered();
    store.cancel(first.serial);  // the older link was already replaced: the newer one stays
    EXPECT_EQ(store.activeSerial(), second.serial);
    EXPECT_EQ(store.validate(second.token.bytes), StoreOutcome::accepted);
    // The matching serial does remove the link, which shows that the earlier call was ignored for
    // its number.
    store.cancel(second.serial);
    EXPECT_EQ(store.activeSerial(), std::nullopt);
    EXPECT_EQ(store.validate(second.token.bytes), StoreOutcome::notActive);
}

TEST_F(PairingTokenStoreTest, CancelAllDropsBothAndCancelsTheWindow) {
    const auto link = store.create();
    store.createTyped(typedBytes, window);
    asio::io_context io;
    // Nothing is cancelled until io.run() drives the coroutine. That call returns once the work is
    // done, so the checks have to follow it.
    asio::co_spawn(io, store.cancelAll(), asio::detached);
    io.run();
    EXPECT_EQ(window->cancels, 1);
    EXPECT_EQ(store.validate(link.bytes), StoreOutcome::notActive);
    EXPECT_EQ(store.validate(typedBytes), StoreOutcome::notActive);
}

TEST_F(PairingTokenStoreTest, CombinedOutcomeTakesTheStronger) {
    // A live link token and an expired typed token: a wrong token is a mismatch, not expired.
    store.createTyped(typedBytes, window);
    // The typed token expires at 300 seconds. The link is made at 200 and lives until 500, so the
    // checks at 350 find one expired and one live.
    pass(200s);
    store.create();
    pass(150s);  // typed expired, link still live
    EXPECT_EQ(store.validate(Bytes(16, 0)), StoreOutcome::mismatch);
    // Even the typed token's own bytes give mismatch, because the live link's answer outranks the
    // expired one.
    EXPECT_EQ(store.validate(typedBytes), StoreOutcome::mismatch);
}

TEST(PairingToken, NeverPrintsItsBytes) {
    // The bytes are set to a known value, and the exact comparison leaves no room for them in the
    // printed text, so streaming a token into a log does not reveal it.
    PairingToken token{Bytes(16, 0xAB), {}};
    std::ostringstream out;
    out << token;
    EXPECT_EQ(out.str(), "PairingToken(redacted)");
}

}  // namespace
}  // namespace velmor::transport
