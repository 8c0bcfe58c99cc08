/*
 * Checks the byte budget for waiting text: a message is admitted only if its text still fits under
 * the limit, a refusal leaves the count alone, and removing an admitted message gives its bytes
 * back.
 */
#include "kit/transport/session/text_backlog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::transport {
namespace {

using protocol::ClipboardText;
using protocol::Message;
using protocol::PasteText;

TEST(TextBacklog, CountsOnlyClipboardAndPasteText) {
    TextBacklog backlog(10);
    const Message six = ClipboardText{"abcdef"};
    const Message five = PasteText{"12345"};
    const Message four = PasteText{"wxyz"};
    EXPECT_TRUE(backlog.add(six));
    // 6 + 5 = 11 exceeds 10, so it is refused and the count stays at 6; the next text brings it to
    // exactly 10, which is allowed.
    EXPECT_FALSE(backlog.add(five));
    EXPECT_EQ(backlog.waiting(), 6);
    EXPECT_TRUE(backlog.add(four));
    EXPECT_EQ(backlog.waiting(), 10);
    // A ping and an empty text cost nothing, so they pass even when the budget is full.
    EXPECT_TRUE(backlog.add(Message(protocol::Ping{1, 2})));
    EXPECT_TRUE(backlog.add(Message(ClipboardText{""})));
    EXPECT_EQ(backlog.waiting(), 10);
    backlog.remove(six);
    backlog.remove(four);
    backlog.remove(five);  // more removed than admitted: floors at 0
    EXPECT_EQ(backlog.waiting(), 0);
}

TEST(TextBacklog, MultiByteTextCostsItsUTF8Bytes) {
    TextBacklog backlog(4);
    EXPECT_FALSE(backlog.add(Message(ClipboardText{"\xC3\xA9\xC3\xA9\xC3\xA9"})));  // 3 characters, 6 bytes
    EXPECT_TRUE(backlog.add(Message(ClipboardText{"\xC3\xA9\xC3\xA9"})));
    EXPECT_EQ(backlog.waiting(), 4);
}

TEST(TextBacklog, StaysWithinTheLimitUnderConcurrentUse) {
    TextBacklog backlog(1000);
    const Message text = PasteText{std::string(7, 'x')};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (backlog.add(text)) {
                    EXPECT_LE(backlog.waiting(), 1000);
                    backlog.remove(text);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each admitted text was removed again by its own thread, so a lost update would leave a count
    // other than 0.
    EXPECT_EQ(backlog.waiting(), 0);
}

}  // namespace
}  // namespace velmor::transport
