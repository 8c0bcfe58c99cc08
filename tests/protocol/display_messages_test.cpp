/*
 * Checks the messages that describe displays and connected devices: their bytes, the optional
 * parts a peer may or may not receive, and the rules a display list keeps across its entries. The
 * entry() helper supplies valid entries, which the tests then spoil in one place, so the expected
 * error can come only from that change. Encoding and decoding are tested apart, since bad lists
 * are built as values in one and as raw bytes in the other.
 */
#include "kit/protocol/display_messages.hpp"

#include <gtest/gtest.h>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

// The id also fills the 16-byte key and ends the name, so entries with different ids differ
// throughout. The negative origin exercises the sign, and a one-digit id gives a name of 9 bytes,
// which the size sums below count on.
ListedDisplay entry(std::uint32_t id, bool isMain = false, bool isDeviceDesktop = false) {
    return ListedDisplay{id,
                         isMain,
                         isDeviceDesktop,
                         -10,
                         20,
                         1920,
                         1080,
                         repeated(16, static_cast<std::uint8_t>(id)),
                         "Display " + std::to_string(id)};
}

// The peer's set decides how much it gets. Without 0x80 there is no status at all; with 0x80 there
// are six bytes; 0x20 beside it adds the clipboard flag as a seventh.
TEST(DisplayStatus, ForPeer) {
    const DisplayStatus status{DisplayMode::macDisplay, DisplayTextSize::larger, 3840, 2160, std::nullopt};
    EXPECT_EQ(status.forPeer(VideoCodecSet(0x20), true), std::nullopt);
    const auto withoutClipboard = status.forPeer(VideoCodecSet(0x80), true);
    ASSERT_TRUE(withoutClipboard.has_value());
    EXPECT_EQ(withoutClipboard->isClipboardShared, std::nullopt);
    ByteWriter six;
    withoutClipboard->encode(six);
    EXPECT_EQ(six.take(), hex("01 02 0F00 0870"));
    const auto withClipboard = status.forPeer(VideoCodecSet(0xA0), true);
    ByteWriter seven;
    withClipboard->encode(seven);
    EXPECT_EQ(seven.take(), hex("01 02 0F00 0870 01"));
    // A clipboard flag the peer cannot read is dropped.
    auto flagged = status;
    // The flag is set in the status itself this time, and it still has to go when the peer's set
    // lacks 0x20.
    flagged.isClipboardShared = true;
    EXPECT_EQ(flagged.forPeer(VideoCodecSet(0x80), false)->isClipboardShared, std::nullopt);
}

TEST(DisplayStatus, ReadingIsOptional) {
    Bytes none;
    ByteReader empty(none);
    // No bytes left means no status, which is not an error. Once a single byte is there, all six
    // must follow, as the short case below shows.
    EXPECT_EQ(DisplayStatus::decodeIfPresent(empty), std::nullopt);

    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolError expected;
    } cases[] = {
        {"text size 4", hex("00 04 0001 0001"), ProtocolError::invalidEnumValue("textSize", 4)},
        {"mode 2", hex("02 00 0001 0001"), ProtocolError::invalidEnumValue("mode", 2)},
        {"both sizes zero: width first", hex("00 00 0000 0000"),
         ProtocolError::invalidValue("nativeWidthPixels")},
        {"zero height", hex("00 00 0001 0000"), ProtocolError::invalidValue("nativeHeightPixels")},
        {"clipboard byte 2", hex("00 00 0001 0001 02"), ProtocolError::invalidValue("isClipboardShared")},
        {"short", hex("00 00 0001"), ProtocolError::truncated()},
    };
    for (const auto& c : cases) {
        ByteReader r(c.bytes);
        EXPECT_EQ(errorOf([&] { DisplayStatus::decodeIfPresent(r); }), c.expected) << c.name;
    }
}

TEST(DisplayList, LayoutAndShown) {
    const DisplayList list{{entry(1, true), entry(2, false, true)}, 2, true, false};
    const Message m = list;
    const auto payload = m.encodedPayload();
    // The list opens with six bytes: flags, the shown id in four, and the count.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), hex("01 00000002 02"));
    // An entry starts with 17 fixed bytes: id, flags, signed x and y, width and height. -10
    // becomes FFFFFFF6, and flag 01 marks the main display.
    EXPECT_EQ(Bytes(payload.begin() + 6, payload.begin() + 23),
              hex("00000001 01 FFFFFFF6 00000014 0780 0438"));
    // Six bytes of header, then for both entries 17 fixed bytes, 16 of key and 2 of name count,
    // which is 35, plus a 9-byte name.
    EXPECT_EQ(payload.size(), 6u + 2 * 35u + 9u + 9u);
    expectRoundTrip(m);
    // shown() looks the entry up by shownID and returns a pointer, so it is tested for null before
    // use.
    ASSERT_NE(list.shown(), nullptr);
    EXPECT_EQ(list.shown()->id, 2u);

    // Main and device desktop at once, no main at all, and eight entries with the longest names all fit.
    auto both = entry(5, true, true);
    expectRoundTrip(DisplayList{{both}, 5, false, false});
    expectRoundTrip(DisplayList{{entry(7)}, 7, false, false});
    DisplayList full;
    for (std::uint32_t id = 1; id <= 8; ++id) {
        auto e = entry(id);
        e.name = std::string(64, 'n');
        full.displays.push_back(e);
    }
    full.shownID = 8;
    // The largest list: 6 + 8 * (35 + 64) = 798 bytes.
    EXPECT_EQ(Message(full).encodedPayload().size(), 798u);
    expectRoundTrip(full);
}

TEST(DisplayList, EncodingChecks) {
    // Nine entries with distinct ids and a valid shown id, so that only the count is wrong.
    auto nine = DisplayList{{}, 1, false, false};
    for (std::uint32_t id = 1; id <= 9; ++id) nine.displays.push_back(entry(id));
    auto shortKey = entry(1);
    shortKey.key.pop_back();
    auto longName = entry(1);
    longName.name = std::string(65, 'n');
    auto zeroSize = entry(1);
    zeroSize.heightPoints = 0;
    // Ids must be unique, at most one entry may be main and one the device desktop, and the shown
    // id must be in the list. A zero height is reported as the size, not by its own name.
    struct Case {
        const char* name;
        DisplayList list;
        ProtocolError expected;
    } cases[] = {
        {"nine entries", nine, ProtocolError::invalidValue("count")},
        {"no entries", {{}, 1, false, false}, ProtocolError::invalidValue("count")},
        {"id twice", {{entry(7), entry(7)}, 7, false, false}, ProtocolError::invalidValue("id")},
        {"two mains",
         {{entry(1, true), entry(2, true)}, 1, false, false},
         ProtocolError::invalidValue("main")},
        {"two device desktops",
         {{entry(1, false, true), entry(2, false, true)}, 1, false, false},
         ProtocolError::invalidValue("deviceDesktop")},
        {"shown names nothing", {{entry(1)}, 2, false, false}, ProtocolError::invalidValue("shownID")},
        {"15-byte key", {{shortKey}, 1, false, false}, ProtocolError::invalidValue("key")},
        {"65-byte name", {{longName}, 1, false, false}, ProtocolError::fieldTooLong("name", 65, 64)},
        {"zero size", {{zeroSize}, 1, false, false}, ProtocolError::invalidValue("size")},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeError(c.list), c.expected) << c.name;

    ByteWriter w;
    // This encodes straight into a writer, because encodeError returns only the error and cannot
    // show whether bytes had already been added.
    EXPECT_EQ(errorOf([&] { nine.encode(w); }), ProtocolError::invalidValue("count"));
    EXPECT_EQ(w.size(), 0u);  // refused before anything is written
}

TEST(DisplayList, DecodingChecks) {
    const Bytes good = Message(DisplayList{{entry(1)}, 1, false, false}).encodedPayload();
    auto withListFlags = [&](std::uint8_t flags) {
        auto b = good;
        b[0] = flags;
        return b;
    };
    auto withEntryFlags = [&](std::uint8_t flags) {
        auto b = good;
        // The entry flags come after the 6-byte header and the 4-byte id of the first entry.
        b[6 + 4] = flags;
        return b;
    };
    // Two flag bits are in use, so 4 is refused. The zero width payload ends right after the
    // height yet reports the size, so that check comes before the key is read. The last case also
    // names a shown id that is not listed, but truncation wins because that check needs the
    // entries.
    struct Case {
        const char* name;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"list flags 4", withListFlags(4), ProtocolError::invalidValue("flags")},
        {"entry flags 4", withEntryFlags(4), ProtocolError::invalidValue("flags")},
        {"count 0", hex("00 00000001 00"), ProtocolError::invalidValue("count")},
        {"count 9", hex("00 00000001 09"), ProtocolError::invalidValue("count")},
        {"zero width", hex("00 00000001 01 00000001 00 00000000 00000000 0000 0001"),
         ProtocolError::invalidValue("size")},
        {"short key", hex("00 00000001 01 00000001 00 00000000 00000000 0001 0001 0102"),
         ProtocolError::truncated()},
        {"entry cut in its key", hex("00 00000009 01 00000001 00 00000000 00000000 0001 0001"),
         ProtocolError::truncated()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeError(MessageType::displayList, c.payload), c.expected) << c.name;

    auto shownElsewhere = good;
    // The shown id fills bytes 1 to 4, high byte first, so changing byte 4 turns 1 into 9, which
    // no entry has.
    shownElsewhere[4] = 9;
    EXPECT_EQ(decodeError(MessageType::displayList, shownElsewhere), ProtocolError::invalidValue("shownID"));
    EXPECT_EQ(Message::decode(MessageType::displayList, withListFlags(3))
                  .as<DisplayList>()
                  ->switchedByAnotherDevice,
              true);
    // The entry is copied out here; a reference would dangle once the temporary message is gone at
    // the end of the statement.
    const auto both =
        Message::decode(MessageType::displayList, withEntryFlags(3)).as<DisplayList>()->displays[0];
    EXPECT_TRUE(both.isMain && both.isDeviceDesktop);
}

TEST(DevicesConnected, CountAndChangeByte) {
    const auto decoded = Message::decode(MessageType::devicesConnected, hex("03 09"));
    const auto* d = decoded.as<DevicesConnected>();
    EXPECT_EQ(d->count, 3);
    // An unknown change is kept as its raw byte while change() reads it as none, so a newer peer's
    // value does not break decoding.
    EXPECT_EQ(d->changeByte, 9);
    EXPECT_EQ(d->change(), DevicesConnected::Change::none);
    EXPECT_EQ(d->others(), 2);
    expectRoundTrip(*d);  // the unknown byte travels on as it came
    // The count runs from 1 to 3; 0 and 4 are refused on the wire.
    EXPECT_EQ(decodeError(MessageType::devicesConnected, hex("04 00")), ProtocolError::invalidValue("count"));
    EXPECT_EQ(decodeError(MessageType::devicesConnected, hex("00 00")), ProtocolError::invalidValue("count"));
    EXPECT_EQ(decodeError(MessageType::devicesConnected, hex("01")), ProtocolError::truncated());
    EXPECT_EQ(encodeError(DevicesConnected{4, DevicesConnected::Change::left}),
              ProtocolError::invalidValue("count"));

    DevicesConnected one{1, DevicesConnected::Change::left};
    EXPECT_EQ(one.others(), 0);
    EXPECT_EQ(Message(one).encodedPayload(), hex("01 02"));
    one.setChange(DevicesConnected::Change::joined);
    EXPECT_EQ(one.change(), DevicesConnected::Change::joined);
    DevicesConnected none;
    none.count = 0;
    // A count of 0 cannot be sent but can be set in memory, and others() then stays at 0 instead
    // of going below it.
    EXPECT_EQ(none.others(), 0);
}

TEST(DisplayOptions, StandardAndShowDisplay) {
    EXPECT_EQ(DisplayOptions::standard(),
              (DisplayOptions{DisplayMode::fitDevice, DisplayTextSize::standard}));
    // The standard options are the bytes 00 and 01, so they are written out and do not look like
    // absent options.
    EXPECT_EQ(Message(ConfigureDisplay{1, 1, 1, 1, DisplayOptions::standard()}).encodedPayload(),
              hex("0001 0001 01 0001 00 01"));
    // The payload is just the display id in four bytes; three are truncated.
    EXPECT_EQ(Message(ShowDisplay{0xDEADBEEF}).encodedPayload(), hex("DEADBEEF"));
    EXPECT_EQ(decodeError(MessageType::showDisplay, hex("000000")), ProtocolError::truncated());
}

}  // namespace
}  // namespace velmor::protocol
