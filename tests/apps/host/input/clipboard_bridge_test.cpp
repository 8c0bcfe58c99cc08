/*
 * Runs the clipboard bridge and the pairing link holder against an in-memory pasteboard whose
 * change count rises with each write. The bridge tests put contents on the fake, poll
 * changedText() and compare the offer, so count, contents and access behaviour are the state both
 * sides share. A hook in the fake can swap the contents in the middle of a poll. The link tests
 * check that a copied link is removed again, unless something else has replaced it.
 */
#include "apps/host/input/clipboard_bridge.hpp"

#include <map>

#include <gtest/gtest.h>

namespace velmor::hostinput {
namespace {

class FakePasteboard : public HostPasteboard {
  public:
    std::int64_t count = 7;
    int access = alwaysAllow;
    std::map<std::string, std::string> contents;
    // Runs once, at the end of the next text() call, so a test can change the pasteboard between
    // two reads of one poll.
    std::function<void()> afterText;

    void set(std::map<std::string, std::string> c) {
        contents = std::move(c);
        ++count;
    }
    std::int64_t changeCount() override { return count; }
    int accessBehavior() override { return access; }
    std::vector<std::string> typeNames() override {
        std::vector<std::string> names;
        for (auto& [k, v] : contents) {
            names.push_back(k);
        }
        return names;
    }
    std::optional<std::string> text() override {
        auto it = contents.find("text/plain");
        std::optional<std::string> result;
        if (it != contents.end()) {
            result = it->second;
        }
        // The result is already copied here, so the caller gets the old text while contents and
        // count are new. Emptying the hook before calling it keeps a text() call from inside it
        // from running it again.
        if (afterText) {
            std::exchange(afterText, nullptr)();
        }
        return result;
    }
    std::optional<std::string> data(const std::string& type) override {
        auto it = contents.find(type);
        return it == contents.end() ? std::nullopt : std::optional(it->second);
    }
    void clear() override { set({}); }
    void writeText(const std::string& text, bool secret) override {
        // Unlike set(), this leaves the other types in place.
        contents["text/plain"] = text;
        if (secret) {
            contents[passwordManagerHint] = "secret";
        }
        ++count;
    }
};

TEST(ClipboardBridgeTest, OffersEachSendableChangeOnce) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    bool sharing = true;
    ClipboardBridge bridge(pasteboard, [&] { return sharing; });
    EXPECT_EQ(bridge.changedText(), std::nullopt);
    struct Case {
        const char* name;
        std::map<std::string, std::string> contents;
        std::optional<std::string> offered;
    };
    // The size limit is inclusive: 1'048'576 bytes go, one more is refused. The concealed type
    // counts by its presence, even with an empty value, while the password manager hint counts
    // only when its value is "secret".
    const Case cases[] = {
        {"plain text", {{"text/plain", "hello"}}, "hello"},
        {"empty", {{"text/plain", ""}}, std::nullopt},
        {"over a mebibyte", {{"text/plain", std::string(1'048'577, 'x')}}, std::nullopt},
        {"a mebibyte", {{"text/plain", std::string(1'048'576, 'x')}}, std::string(1'048'576, 'x')},
        {"concealed", {{"text/plain", "pw"}, {"org.nspasteboard.ConcealedType", ""}}, std::nullopt},
        {"secret to a password manager", {{"text/plain", "pw"}, {"x-kde-passwordManagerHint", "secret"}}, std::nullopt},
        {"a hint that is not secret", {{"text/plain", "ok"}, {"x-kde-passwordManagerHint", "other"}}, "ok"},
        {"no text", {{"image/png", "..."}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard->set(c.contents);
        EXPECT_EQ(bridge.changedText(), c.offered);
        EXPECT_EQ(bridge.changedText(), std::nullopt);  // once, also when refused
    }
    pasteboard->access = 1;
    pasteboard->set({{"text/plain", "asking"}});
    EXPECT_EQ(bridge.changedText(), std::nullopt);
    pasteboard->access = HostPasteboard::alwaysAllow;
    // The bridge asks the lambda, which holds sharing by reference, so the switch takes effect
    // without a new bridge.
    sharing = false;
    pasteboard->set({{"text/plain", "off"}});
    EXPECT_EQ(bridge.changedText(), std::nullopt);
}

TEST(ClipboardBridgeTest, AConcealedItemWrittenBetweenTheTwoReadsIsNotSent) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    ClipboardBridge bridge(pasteboard, [] { return true; });
    pasteboard->set({{"text/plain", "public"}});
    // The count goes from 8 to 9 inside the first poll: text() returns "public", but by then the
    // contents are the concealed "pw". Neither may be offered.
    pasteboard->afterText = [&] { pasteboard->set({{"text/plain", "pw"}, {"org.nspasteboard.ConcealedType", ""}}); };
    EXPECT_EQ(bridge.changedText(), std::nullopt);
    EXPECT_EQ(bridge.changedText(), std::nullopt);  // the next poll sees the concealed item and refuses it
    pasteboard->set({{"text/plain", "later"}});
    EXPECT_EQ(bridge.changedText(), "later");
}

TEST(ClipboardBridgeTest, DeviceTextIsWrittenOnlyWhileSharingAndNotOfferedBack) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    bool sharing = false;
    ClipboardBridge bridge(pasteboard, [&] { return sharing; });
    bridge.write("dropped");
    EXPECT_TRUE(pasteboard->contents.empty());
    sharing = true;
    bridge.write("from the device");
    EXPECT_EQ(pasteboard->text(), "from the device");
    // The bridge's own write raised the count too, so without a memory of it the device would get
    // its text back.
    EXPECT_EQ(bridge.changedText(), std::nullopt);
}

TEST(PairingLinkPasteboardTest, TakesTheLinkBackOnlyWhileItIsStillThere) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    PairingLinkPasteboard link(pasteboard);
    link.copy("velmor://pair?v=1&t=abc");
    EXPECT_EQ(pasteboard->data(HostPasteboard::passwordManagerHint), "secret");
    link.takeBack();
    EXPECT_TRUE(pasteboard->contents.empty());

    link.copy("velmor://pair?v=1&t=def");
    // Replaces the link before takeBack(), which must then leave the contents alone, also when
    // called twice.
    pasteboard->set({{"text/plain", "the owner's own copy"}});
    link.takeBack();
    EXPECT_EQ(pasteboard->text(), "the owner's own copy");
    link.takeBack();
    EXPECT_EQ(pasteboard->text(), "the owner's own copy");
}

}  // namespace
}  // namespace velmor::hostinput
