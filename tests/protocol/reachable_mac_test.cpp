/*
 * Follows a signed record about reaching a Mac from its bytes to the decision to accept it.
 * ReachableMacPayload turns fields into bytes and back, ReachableMacRecord names and signs those
 * bytes, and ReachableMacCheck::verify weighs them against the pinned fingerprint, public key,
 * mark and time, giving a hint or a rejection. A hint carries a high-water mark; passed to the
 * next check, it lets a lower sequence be refused. The refusal tables start from an accepted input
 * and change one thing, so each outcome has one cause.
 */
#include "kit/protocol/protocol_error.hpp"
#include "tests/protocol/protocol_test_support.hpp"
#include "kit/protocol/reachable_mac_payload.hpp"
#include "kit/protocol/reachable_mac_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using namespace velmor::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

using velmor::protocol::testing::expectError;

// A valid payload of 74 bytes once encoded. ParsingRefusals overwrites bytes at fixed offsets, so
// changing the length of the name or region here moves those offsets.
ReachableMacPayload smallPayload() {
    ReachableMacPayload p;
    p.fingerprint.fill(0xAB);
    p.name = "Mac";
    p.sequence = 0x0102030405060708ULL;
    p.writtenAt = 1'800'000'000;
    p.validUntil = 1'800'000'000 + ReachableMacPayload::validity;
    p.isReachOn = true;
    p.port = 7443;
    p.routerKind = 2;
    p.voruRegions = {"eu1"};
    return p;
}

// Takes the variable-length fields to their limits: a 64-byte name, four addresses, a reflected
// address and four 16-byte regions. The regions differ because a repeated one is refused.
ReachableMacPayload largestPayload() {
    auto p = smallPayload();
    p.name = std::string(64, 'm');
    for (std::uint8_t i = 0; i < 4; ++i) {
        std::array<std::uint8_t, 16> address{0x24, 0x01};
        // The last byte sets the addresses apart, so a round trip that changed their order would
        // not compare equal.
        address[15] = i;
        p.ipv6Addresses.push_back(address);
    }
    p.reflectedIPv4 = ReachableMacPayload::ReflectedIPv4{{198, 51, 100, 20}, 61000};
    p.voruRegions = {std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c'), "0123456789abcdef"};
    return p;
}

}  // namespace

TEST(ReachableMacPayload, LayoutAndRoundTrips) {
    const auto small = smallPayload().encoded();
    Bytes expected{1};
    expected.insert(expected.end(), 32, 0xAB);
    // Integers are written high byte first: port 7443 is 29 * 256 + 19, or 1D 13. The two times
    // differ by 0xDC8C - 0xD200 = 0x0A8C, which is 2,700.
    const Bytes rest{0, 3, 'M', 'a', 'c',                          // name
                     1, 2, 3, 4, 5, 6, 7, 8,                       // sequence
                     0, 0, 0, 0, 0x6B, 0x49, 0xD2, 0x00,           // writtenAt 1,800,000,000
                     0, 0, 0, 0, 0x6B, 0x49, 0xDC, 0x8C,           // validUntil, 2,700 s later
                     1, 0x1D, 0x13,                                // flags, port 7443
                     0, 0, 2,                                      // no IPv6, no reflected, router kind
                     1, 0, 3, 'e', 'u', '1'};                      // regions
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(small, expected);
    EXPECT_EQ(ReachableMacPayload::parse(small), smallPayload());

    const auto largest = largestPayload().encoded();
    // Version, fingerprint, name, three 8-byte numbers, flags and port take 1 + 32 + 66 + 24 + 1 +
    // 2 = 126 bytes. IPv6 adds 65, the reflected address 1 + 4 + 2 = 7, the router kind 1 and the
    // regions 1 + 4 * 18 = 73, giving 272.
    EXPECT_EQ(largest.size(), 272u);
    EXPECT_EQ(ReachableMacPayload::parse(largest), largestPayload());
}

TEST(ReachableMacPayload, EncodingRefusals) {
    // Applies one change to a fresh valid payload, so the field named in the error can only be the
    // changed one.
    const auto with = [](auto change) {
        auto p = smallPayload();
        change(p);
        return p;
    };
    const std::vector<std::tuple<std::string, ReachableMacPayload, std::string>> cases = {
        {"name ends with a space", with([](auto& p) { p.name = "Mac "; }), "name"},
        {"empty name", with([](auto& p) { p.name = ""; }), "name"},
        {"65-byte name", with([](auto& p) { p.name = std::string(65, 'x'); }), "name"},
        {"five IPv6", with([](auto& p) { p.ipv6Addresses.resize(5); }), "ipv6Count"},
        {"five regions", with([](auto& p) { p.voruRegions = {"a", "b", "c", "d", "e"}; }), "voruRegions"},
        {"region with a hyphen", with([](auto& p) { p.voruRegions = {"eu-1"}; }), "voruRegions"},
        {"region twice", with([](auto& p) { p.voruRegions = {"eu1", "eu1"}; }), "voruRegions"},
        {"router kind 4", with([](auto& p) { p.routerKind = 4; }), "routerKind"},
    };
    for (const auto& [name, payload, field] : cases) {
        // The refusal comes from encoded(), not from setting the fields. For regions, a bad count,
        // a bad character and a duplicate are all blamed on "voruRegions".
        expectError([&] { (void)payload.encoded(); }, ProtocolError::invalidValue(field), name);
    }
}

TEST(ReachableMacPayload, RegionLists) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, true},
        {{"eu1", "us2"}, true},
        {{std::string(16, 'z')}, true},
        {{std::string(17, 'z')}, false},
        {{""}, false},
        {{"EU1"}, false},
        {{"eu-1"}, false},
        {{"eu1", "eu1"}, false},
        {{"\xC3\xA9u"}, false},
    };
    for (const auto& [labels, valid] : cases) {
        // An empty list is valid. Labels have 1 to 16 characters, lower-case letters and digits,
        // and may not repeat within the list.
        EXPECT_EQ(ReachableMacPayload::isValidRegionList(labels), valid) << (labels.empty() ? "" : labels[0]);
    }
}

TEST(ReachableMacPayload, ParsingRefusals) {
    const auto bytes = smallPayload().encoded();  // offsets: name 33, flags 62, counts 65-68, region 69
    // Overwrites bytes in a copy without changing its length, so at plus the number of values must
    // stay within the 74 bytes.
    const auto changed = [&](std::size_t at, Bytes values) {
        auto b = bytes;
        std::copy(values.begin(), values.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Zeros would also fail as a wrong version, so the expected fieldTooLong shows that the total
    // size is checked first.
    auto tooLong = Bytes(513, 0);
    auto trailing = bytes;
    trailing.push_back(0);
    // Lengths and counts are judged before the data they announce: a name length of 65 has only 39
    // bytes behind it, yet the error is fieldTooLong and not truncated. Bad UTF-8 is reported
    // differently per field, as invalidValue for the name and invalidUTF8 for a region.
    const std::vector<std::tuple<std::string, Bytes, ProtocolError>> cases = {
        {"513 bytes", tooLong, ProtocolError::fieldTooLong("payload", 513, 512)},
        {"version 2", changed(0, {2}), ProtocolError::invalidValue("version")},
        {"name of 65 bytes", changed(33, {0, 65}), ProtocolError::fieldTooLong("name", 65, 64)},
        {"name of 0 bytes", changed(33, {0, 0}), ProtocolError::invalidValue("name")},
        {"name begins with a space", changed(35, {' '}), ProtocolError::invalidValue("name")},
        {"name not UTF-8", changed(35, {0xFF}), ProtocolError::invalidValue("name")},
        {"flags 2", changed(62, {2}), ProtocolError::invalidValue("flags")},
        {"five IPv6", changed(65, {5}), ProtocolError::invalidValue("ipv6Count")},
        {"reflected family 6", changed(66, {6}), ProtocolError::invalidValue("reflectedFamily")},
        {"router kind 4", changed(67, {4}), ProtocolError::invalidValue("routerKind")},
        {"five regions", changed(68, {5}), ProtocolError::invalidValue("voruRegionCount")},
        {"region of 17 bytes", changed(69, {0, 17}), ProtocolError::fieldTooLong("voruRegion", 17, 16)},
        {"region not UTF-8", changed(71, {0xFF}), ProtocolError::invalidUTF8("voruRegion")},
        {"region upper case", changed(71, {'E'}), ProtocolError::invalidValue("voruRegions")},
        {"one byte left over", trailing, ProtocolError::trailingBytes(1)},
        {"cut short", Bytes(bytes.begin(), bytes.end() - 1), ProtocolError::truncated()},
        {"empty", {}, ProtocolError::truncated()},
    };
    for (const auto& [name, input, expected] : cases) {
        expectError([&] { ReachableMacPayload::parse(input); }, expected, name);
    }
}

namespace {

// One Mac and the device that pinned it.
struct Fixture {
    // Each Fixture makes a new key, so tests compare outcomes and never fixed signature bytes.
    P256SigningKey key = P256SigningKey::generate();
    // The largest value is 31 * 7 = 217, so nothing wraps and the 32 bytes all differ.
    std::array<std::uint8_t, 32> fingerprint = [] {
        std::array<std::uint8_t, 32> f{};
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7);
        return f;
    }();
    // Members are initialized in the order they are declared, so this must stay below fingerprint,
    // which it reads.
    std::string recordName = ReachableMacRecord::recordName(fingerprint);
    static constexpr std::uint64_t now = 1'800'000'000;

    // The span is added to writtenAt, so moving the write time moves validUntil with it. With the
    // default, a record written at now - 3000 runs out at now - 300.
    ReachableMacPayload payload(std::uint64_t writtenAt, std::uint64_t span = 2700, std::uint64_t sequence = 50) const {
        auto p = smallPayload();
        p.fingerprint = fingerprint;
        p.writtenAt = writtenAt;
        p.validUntil = writtenAt + span;
        p.sequence = sequence;
        return p;
    }

    // Signs the payload with this Mac's key and verifies it under the matching name, fingerprint
    // and public key. Signature and identity therefore fit, leaving the times, the sequence and
    // the mark to decide. The payload must be encodable, since encoded() throws before verify is
    // reached.
    std::variant<ReachableMacHint, ReachableMacRejection> check(
        const ReachableMacPayload& p, std::optional<ReachableMacHighWater> mark = std::nullopt,
        std::uint64_t at = now) const {
        const auto bytes = p.encoded();
        const auto sig = ReachableMacRecord::sign(bytes, key.x963Representation());
        return ReachableMacCheck::verify(bytes, sig, recordName, fingerprint, key.publicKeyX963(), mark, at);
    }
};

// Flattens both variant cases into one string, so a table can expect "accepted" or the name of a
// rejection in the same column.
std::string outcome(const std::variant<ReachableMacHint, ReachableMacRejection>& result) {
    if (const auto* rejection = std::get_if<ReachableMacRejection>(&result)) return std::string(name(*rejection));
    return "accepted";
}

}  // namespace

TEST(ReachableMacRecord, NamesMessagesAndSignatures) {
    const Bytes fp{0x00, 0xAB, 0x0F, 0xF0};
    // Two upper-case hex digits per byte, with leading zeros kept, so a 32-byte fingerprint gives
    // 64 characters.
    EXPECT_EQ(ReachableMacRecord::recordName(fp), "00AB0FF0");
    EXPECT_EQ(ReachableMacRecord::recordName(Bytes(32, 0xFF)).size(), 64u);
    const auto message = ReachableMacRecord::message(Bytes{9, 8});
    // The signed message is a 23-byte label, one zero byte and then the payload, so the payload
    // starts at index 24.
    EXPECT_EQ(std::string(message.begin(), message.begin() + 23), ReachableMacRecord::signatureLabel);
    EXPECT_EQ(Bytes(message.begin() + 23, message.end()), (Bytes{0, 9, 8}));

    const Fixture f;
    const Bytes payload{1, 2, 3};
    const auto sig = ReachableMacRecord::sign(payload, f.key.x963Representation());
    const auto pub = f.key.publicKeyX963();
    EXPECT_TRUE(ReachableMacRecord::isValidSignature(sig, payload, pub));
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(sig, Bytes{1, 2, 4}, pub));
    // A signature is exactly 64 bytes and an x963 public key 65. One byte too few or too many
    // gives false rather than an exception.
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(std::span(sig).first(63), payload, pub));
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(Bytes(65, 1), payload, pub));
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(sig, payload, P256SigningKey::generate().publicKeyX963()));
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(sig, payload, std::span(pub).first(64)));
    // A signature over the bare payload, without the label, does not count.
    EXPECT_FALSE(ReachableMacRecord::isValidSignature(f.key.sign(payload), payload, pub));
    EXPECT_THROW(ReachableMacRecord::sign(payload, Bytes(97, 0)), P256Error);
}

TEST(ReachableMacCheck, TimeBoundaries) {
    const Fixture f;
    const auto now = Fixture::now;
    // Each limit is tested on both sides and is inclusive: a lead of 300 s, an age of 86,400 s and
    // a validity of 3,600 s still pass. The validity must be at least above zero. The day-old
    // record passes although its validUntil is long gone, because running out is not a rejection.
    const std::vector<std::tuple<std::string, ReachableMacPayload, std::string>> cases = {
        {"written now", f.payload(now), "accepted"},
        {"300 s ahead", f.payload(now + 300), "accepted"},
        {"301 s ahead", f.payload(now + 301), "fromTheFuture"},
        {"86,400 s old", f.payload(now - 86'400), "accepted"},
        {"86,401 s old", f.payload(now - 86'401), "tooOld"},
        {"no validity", f.payload(now, 0), "badValidity"},
        {"validity of 3,600 s", f.payload(now, 3600), "accepted"},
        {"validity of 3,601 s", f.payload(now, 3601), "badValidity"},
    };
    for (const auto& [name, payload, expected] : cases) EXPECT_EQ(outcome(f.check(payload)), expected) << name;

    auto backwards = f.payload(now);
    // The end lies one second before the start. With unsigned times, validUntil - writtenAt would
    // wrap to 2^64 - 1 instead of giving -1.
    backwards.validUntil = now - 1;
    EXPECT_EQ(outcome(f.check(backwards)), "badValidity");
}

TEST(ReachableMacCheck, HintCarriesStalenessAndTheNewMark) {
    const Fixture f;
    const auto now = Fixture::now;
    const auto fresh = std::get<ReachableMacHint>(f.check(f.payload(now - 10)));
    EXPECT_FALSE(fresh.isStale);
    EXPECT_EQ(fresh.payload, f.payload(now - 10));
    // The mark holds the sequence, the time of acceptance and the record's own write time, in that
    // order.
    EXPECT_EQ(fresh.highWater, (ReachableMacHighWater{50, now, now - 10}));

    // Written 3,000 s ago with 2,700 s of validity, so it ran out 300 s ago.
    const auto stale = std::get<ReachableMacHint>(f.check(f.payload(now - 3000)));
    EXPECT_TRUE(stale.isStale);  // returned all the same
}

TEST(ReachableMacCheck, HighWaterMark) {
    const Fixture f;
    const auto now = Fixture::now;
    const auto record = f.payload(now - 100, 2700, 50);
    struct Case {
        std::string name;
        std::optional<ReachableMacHighWater> mark;
        std::string outcome;
        std::optional<ReachableMacHighWater> kept;
    };
    // The record has sequence 50. A live mark of 51 refuses it, and an expired mark counts as no
    // mark. Without a write time, a mark lives 86,400 s from acceptance; with one, 86,400 + 300 =
    // 86,700 s from that write time, so 86,701 drops it even when it was accepted 10 s ago. An
    // equal sequence keeps the old acceptance time but gains the write time, while a lower mark is
    // replaced whole.
    const std::vector<Case> cases = {
        {"no mark", std::nullopt, "accepted", ReachableMacHighWater{50, now, now - 100}},
        {"mark one above", ReachableMacHighWater{51, now - 10, std::nullopt}, "olderSequence", std::nullopt},
        {"mark one above, aged", ReachableMacHighWater{51, now - 86'401, std::nullopt}, "accepted",
         ReachableMacHighWater{50, now, now - 100}},
        {"mark one above, exactly a day", ReachableMacHighWater{51, now - 86'400, std::nullopt}, "olderSequence", std::nullopt},
        {"same sequence", ReachableMacHighWater{50, now - 500, std::nullopt}, "accepted", ReachableMacHighWater{50, now - 500, now - 100}},
        {"mark below", ReachableMacHighWater{49, now - 500, std::nullopt}, "accepted", ReachableMacHighWater{50, now, now - 100}},
        // A mark that knows its record's write time lasts a day and the clock lead past it, however long
        // ago the device accepted it.
        {"mark one above, accepted long ago, written a day and 300 s ago",
         ReachableMacHighWater{51, now - 90'000, now - 86'700}, "olderSequence", std::nullopt},
        {"mark one above, written a day and 301 s ago", ReachableMacHighWater{51, now - 10, now - 86'701}, "accepted",
         ReachableMacHighWater{50, now, now - 100}},
    };
    for (const auto& c : cases) {
        const auto result = f.check(record, c.mark);
        EXPECT_EQ(outcome(result), c.outcome) << c.name;
        // Set just for accepted cases, since std::get throws when the variant holds a rejection.
        if (c.kept) {
            EXPECT_EQ(std::get<ReachableMacHint>(result).highWater, *c.kept) << c.name;
        }
    }
    // Accepting the same record twice keeps the first acceptance time.
    const auto first = std::get<ReachableMacHint>(f.check(record, std::nullopt, now)).highWater;
    // The first mark is fed back 60 s later. Were it replaced instead of kept, its acceptance time
    // would read now + 60.
    const auto second = std::get<ReachableMacHint>(f.check(record, first, now + 60)).highWater;
    EXPECT_EQ(second, first);
}

TEST(ReachableMacCheck, IdentityAndFormRefusals) {
    const Fixture f;
    const auto now = Fixture::now;
    const auto payload = f.payload(now);
    const auto bytes = payload.encoded();
    const auto sig = ReachableMacRecord::sign(bytes, f.key.x963Representation());
    const auto pub = f.key.publicKeyX963();
    // Takes each input of verify separately, so one can be wrong while the rest still fit. The
    // mark and the time stay fixed.
    const auto run = [&](std::span<const std::uint8_t> p, std::span<const std::uint8_t> s, const std::string& record,
                         std::span<const std::uint8_t> pinned, std::span<const std::uint8_t> key) {
        return outcome(ReachableMacCheck::verify(p, s, record, pinned, key, std::nullopt, now));
    };
    EXPECT_EQ(run(bytes, sig, f.recordName, f.fingerprint, pub), "accepted");

    auto otherFingerprint = f.fingerprint;
    // The first byte is 0, so this makes it 1 and the record name starts with 01 instead of 00.
    otherFingerprint[0] ^= 1;
    const auto otherRecordName = ReachableMacRecord::recordName(otherFingerprint);
    // Right fingerprint, fetched under another record name.
    EXPECT_EQ(run(bytes, sig, otherRecordName, f.fingerprint, pub), "wrongMac");
    // Record of this name, but the device pinned another Mac.
    EXPECT_EQ(run(bytes, sig, f.recordName, otherFingerprint, pub), "wrongMac");
    // Lower-case record names are not this system's names.
    std::string lower = f.recordName;
    // The name contains letters, for example 0E from 2 * 7 = 14, so lowering it really changes it.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(run(bytes, sig, lower, f.fingerprint, pub), "wrongMac");

    const auto otherKey = P256SigningKey::generate();
    EXPECT_EQ(run(bytes, sig, f.recordName, f.fingerprint, otherKey.publicKeyX963()), "badSignature");
    EXPECT_EQ(run(bytes, std::span(sig).first(63), f.recordName, f.fingerprint, pub), "badSignature");
    // Signature plus one byte: a valid beginning must not be enough.
    const auto longSig = [&] { Bytes v(sig.begin(), sig.end()); v.push_back(0); return v; }();
    EXPECT_EQ(run(bytes, longSig, f.recordName, f.fingerprint, pub), "badSignature");
    // Signature checked before the Mac's identity: a foreign record under a foreign key is a bad signature.
    EXPECT_EQ(run(bytes, sig, otherRecordName, otherFingerprint, otherKey.publicKeyX963()), "badSignature");

    // Malformed before any signature work.
    EXPECT_EQ(run(Bytes(513, 1), sig, f.recordName, f.fingerprint, pub), "malformed");
    // The signature does not match these shortened bytes either, so "malformed" shows that parsing
    // comes first. Together with the case above, the order is form, signature, identity.
    EXPECT_EQ(run(Bytes(bytes.begin(), bytes.end() - 1), sig, f.recordName, f.fingerprint, pub), "malformed");
    const Bytes empty;
    EXPECT_EQ(run(empty, sig, f.recordName, f.fingerprint, pub), "malformed");
}

TEST(ReachableMacCheck, MarkAgeingAndNextSequence) {
    const std::uint64_t now = 2'000'000;
    EXPECT_EQ(ReachableMacCheck::current(std::nullopt, now), std::nullopt);
    EXPECT_EQ(ReachableMacCheck::current(ReachableMacHighWater{5, now - 86'400, std::nullopt}, now),
              (ReachableMacHighWater{5, now - 86'400, std::nullopt}));
    EXPECT_EQ(ReachableMacCheck::current(ReachableMacHighWater{5, now - 86'401, std::nullopt}, now), std::nullopt);
    // Accepted 10 s ahead of now, as happens when the clock is set back. The mark is kept; an
    // unsigned now - acceptedAt would wrap to a huge age and drop it.
    EXPECT_EQ(ReachableMacCheck::current(ReachableMacHighWater{5, now + 10, std::nullopt}, now), (ReachableMacHighWater{5, now + 10, std::nullopt}));

    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The next sequence is the larger of the clock in milliseconds and the last sequence plus one,
    // so it rises even if the clock stands still or goes back. At the maximum it stays there,
    // since adding one would wrap to 0.
    const std::vector<std::tuple<std::optional<std::uint64_t>, std::uint64_t, std::uint64_t>> cases = {
        {std::nullopt, 1'700'000'000'000, 1'700'000'000'000},
        {1'700'000'000'500, 1'700'000'000'000, 1'700'000'000'501},  // clock stepped back
        {1'600'000'000'000, 1'700'000'000'000, 1'700'000'000'000},
        {1'700'000'000'000, 1'700'000'000'000, 1'700'000'000'001},
        {max, 5, max},
    };
    for (const auto& [last, nowMillis, expected] : cases) {
        EXPECT_EQ(ReachableMacCheck::nextSequence(last, nowMillis), expected);
    }
}

TEST(ReachableMacHighWater, JsonForm) {
    const ReachableMacHighWater mark{18'446'744'073'709'551'615ULL, 1'800'000'000, std::nullopt};
    const nlohmann::json json = mark;
    // The largest 64-bit value must survive exactly, which a double could not do. Keys come out in
    // alphabetical order because nlohmann::json sorts them, and an absent write time leaves out
    // its key.
    EXPECT_EQ(json.dump(), R"({"acceptedAt":1800000000,"sequence":18446744073709551615})");
    EXPECT_EQ(json.get<ReachableMacHighWater>(), mark);
    const ReachableMacHighWater written{7, 1'800'000'000, 1'799'999'990};
    const nlohmann::json withWriteTime = written;
    EXPECT_EQ(withWriteTime.dump(), R"({"acceptedAt":1800000000,"sequence":7,"writtenAt":1799999990})");
    EXPECT_EQ(withWriteTime.get<ReachableMacHighWater>(), written);
    // A plain conversion of -1 to an unsigned number would give the largest sequence, and such a
    // mark would refuse lower ones. Negative numbers, strings and a lacking acceptedAt therefore
    // have to throw.
    for (const auto* text : {R"({"sequence":1})", R"({"sequence":-1,"acceptedAt":2})", R"({"sequence":"1","acceptedAt":2})",
                             R"({"sequence":1,"acceptedAt":2,"writtenAt":-3})"}) {
        EXPECT_THROW((void)nlohmann::json::parse(text).get<ReachableMacHighWater>(), nlohmann::json::exception) << text;
    }
}

TEST(ReachableMacRejection, NamesInOrder) {
    std::vector<std::string> names;
    // The outcomes expected in the tests above are these same names, so renaming one breaks those
    // tables too.
    for (const auto r : allReachableMacRejections) names.emplace_back(name(r));
    EXPECT_EQ(names, (std::vector<std::string>{"malformed", "badSignature", "wrongMac", "badValidity", "fromTheFuture",
                                               "tooOld", "olderSequence"}));
}
