/*
 * Checks how MoveSender numbers its signed moves and which challenges it answers. A test sends a
 * move on a channel at a given millisecond, builds the matching challenge with challenge(), and
 * passes it to answer() with a later time. Sender and challenge share the fixed token(), which is
 * what makes the signatures match. The sender keeps state between calls, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "kit/away/move_sender.hpp"

namespace velmor::away {
namespace {

using protocol::MoveMessage;
using Channel = MoveMessage::Channel;

protocol::MoveToken token() {
    return *protocol::MoveToken::make(std::vector<std::uint8_t>(16, 3), std::vector<std::uint8_t>(16, 9));
}

// The host's challenge to the move with `counter` on `channel`.
MoveMessage::Bytes challenge(std::uint64_t counter, Channel channel, std::uint8_t cookieByte = 0x5A,
                             const protocol::MoveToken& t = token()) {
    // The message is signed with the token of t, so passing another token gives a well-formed
    // challenge from a different session.
    MoveMessage m;
    m.kind = MoveMessage::Kind::challenge;
    std::copy(t.sessionID().begin(), t.sessionID().end(), m.sessionID.begin());
    m.channel = channel;
    m.counter = counter;
    m.cookie.fill(cookieByte);
    return m.signedBytes(t.token());
}

TEST(MoveSenderTest, CountersPerChannel) {
    MoveSender sender(token());
    const auto first = MoveMessage::verify(sender.move(Channel::quic, 0), token().token());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->counter, 1u);
    // A move that answers no challenge carries the zero cookie.
    EXPECT_EQ(first->cookie, MoveMessage::zeroCookie);
    EXPECT_EQ(MoveMessage::verify(sender.move(Channel::video, 0), token().token())->counter, 1u);
    EXPECT_EQ(MoveMessage::verify(sender.move(Channel::quic, 0), token().token())->counter, 2u);
    // Two quic moves give 2; the video move in between did not advance the quic counter.
    EXPECT_EQ(sender.lastCounter(Channel::quic), 2u);
}

TEST(MoveSenderTest, ChallengeWindowTable) {
    struct Case {
        std::uint64_t sentAt;
        std::uint64_t answeredAt;
        bool answered;
    };
    // The window excludes its end: a move sent at 1,000 can be answered at 60,999 but no longer at
    // 61,000.
    const Case cases[] = {{1000, 1000 + 59'999, true}, {1000, 1000 + 60'000, false}, {1000, 1000, true}};
    for (const auto& c : cases) {
        MoveSender sender(token());
        sender.move(Channel::video, c.sentAt);
        const auto answer = sender.answer(challenge(1, Channel::video), Channel::video, c.answeredAt);
        EXPECT_EQ(answer.has_value(), c.answered) << c.answeredAt - c.sentAt;
        if (answer) {
            const auto m = MoveMessage::verify(*answer, token().token());
            EXPECT_EQ(m->kind, MoveMessage::Kind::move);
            // The answer is itself a new move: it takes the next counter, 2 after 1, and echoes
            // the challenge's cookie.
            EXPECT_EQ(m->counter, 2u);
            EXPECT_EQ(m->cookie[0], 0x5A);
        }
    }
}

TEST(MoveSenderTest, ChallengeAnsweredOnceOnItsOwnChannel) {
    MoveSender sender(token());
    sender.move(Channel::quic, 10);
    // This refusal must not use up the move, or the same challenge would fail on its own channel
    // in the next line.
    EXPECT_FALSE(sender.answer(challenge(1, Channel::quic), Channel::video, 20));  // arrived on the other channel
    EXPECT_TRUE(sender.answer(challenge(1, Channel::quic), Channel::quic, 20));
    EXPECT_FALSE(sender.answer(challenge(1, Channel::quic), Channel::quic, 30));
}

TEST(MoveSenderTest, OnlyTheNewest64AreRemembered) {
    MoveSender sender(token());
    // The counters run from 1 to 65, so the newest 64 are 2 to 65. Answering 100 ms later stays
    // well inside the time window, so counter 1 is refused for its position and not for its age.
    for (int i = 0; i < 65; ++i) sender.move(Channel::quic, 100);
    EXPECT_FALSE(sender.answer(challenge(1, Channel::quic), Channel::quic, 200));
    EXPECT_TRUE(sender.answer(challenge(2, Channel::quic), Channel::quic, 200));
}

TEST(MoveSenderTest, ForeignAndForgedChallengesGiveNothing) {
    MoveSender sender(token());
    sender.move(Channel::quic, 10);
    // Differs from token() in the first 16 bytes alone; the second half is the same.
    const auto other = *protocol::MoveToken::make(std::vector<std::uint8_t>(16, 4), std::vector<std::uint8_t>(16, 9));
    EXPECT_FALSE(sender.answer(challenge(1, Channel::quic, 1, other), Channel::quic, 20));
    auto forged = challenge(1, Channel::quic);
    // One bit flipped after signing is enough for verification to fail.
    forged[40] ^= 1;
    EXPECT_FALSE(sender.answer(forged, Channel::quic, 20));
    EXPECT_FALSE(sender.answer(sender.move(Channel::quic, 20), Channel::quic, 20));  // a move, not a challenge
    // None of the refused inputs consumed move 1, so the genuine challenge still gets its answer.
    EXPECT_TRUE(sender.answer(challenge(1, Channel::quic), Channel::quic, 20));
}

}  // namespace
}  // namespace velmor::away
