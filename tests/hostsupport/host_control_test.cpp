// The control exchange's records: the strict JSON reading, the written form, the summaries the tool prints
// and the socket path rule.

#include "kit/hostsupport/host_control.hpp"
#include "kit/hostsupport/host_control_json.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace velmor::hostsupport {
namespace {

using nlohmann::json;
using Command = HostControlRequest::Command;

// Each row pairs one raw line with the request it must give, or with nothing when the line has to
// be refused. The comparison covers the whole record, so a wrong version or device fails a row as
// surely as a wrong command.
TEST(HostControlRequestTest, ReadsOnlyWholeRequests) {
    struct Case {
        const char* line;
        std::optional<HostControlRequest> expected;
    };
    // Takes the request by value and returns the changed copy. It is needed because the rows built
    // from the constructor alone are expected to equal lines with version 1.
    auto withVersion = [](HostControlRequest r, std::int64_t v) {
        r.version = v;
        return r;
    };
    // A newer version is kept for the caller to judge, while an unknown command is refused
    // whatever the version. A null device reads like a missing one, but a single space stays a
    // real name. 1.0 and 1e0 equal one, yet JSON parsing makes them floating point, so they do not
    // count as integers. 18446744073709551615 is 2^64 - 1, which a careless cast to a signed
    // 64-bit value would turn into -1. A lone 0xff byte is not valid UTF-8.
    const Case cases[] = {
        {R"({"version":1,"command":"pair"})", HostControlRequest(Command::pair)},
        {R"({"command":"status","version":1,"extra":[1,2]})", HostControlRequest(Command::status)},
        {R"({"version":1,"command":"unpair","device":"Pad"})", HostControlRequest(Command::unpair, "Pad")},
        {R"({"version":1,"command":"unpair","device":null})", HostControlRequest(Command::unpair)},
        {R"({"version":1,"command":"unpair","device":" "})", HostControlRequest(Command::unpair, " ")},
        {R"({"version":2,"command":"status"})", withVersion(HostControlRequest(Command::status), 2)},
        {R"({"version":1,"command":"show"})", HostControlRequest(Command::show)},
        {R"({"version":1,"command":"Pair"})", std::nullopt},
        {R"({"version":2,"command":"reboot"})", std::nullopt},
        {R"({"command":"status"})", std::nullopt},
        {R"({"version":"1","command":"status"})", std::nullopt},
        {R"({"version":1.0,"command":"status"})", std::nullopt},
        {R"({"version":1e0,"command":"status"})", std::nullopt},
        {R"({"version":18446744073709551615,"command":"status"})", std::nullopt},
        {R"({"version":1,"command":"unpair","device":7})", std::nullopt},
        {R"([{"version":1,"command":"status"}])", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
        {"{\"version\":1,\"command\":\"unpair\",\"device\":\"\xff\"}", std::nullopt},
    };
    // The line is streamed into the failure message because the rows share one assertion. EXPECT
    // lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(decodeRequest(c.line), c.expected) << c.line;
    }
}

TEST(HostControlResponseTest, ReadsAnswersStrictlyAndIgnoresUnknownKeys) {
    EXPECT_FALSE(decodeResponse(R"({"status":{}})"));
    // An error code outside the known set makes the whole answer unreadable; it is not mapped to
    // some general code.
    EXPECT_FALSE(decodeResponse(R"({"version":1,"error":{"code":"exploded","message":"x"}})"));
    // This line and the next three spoil one number each in an otherwise complete pairing. 65536
    // is one above the largest 16-bit port, -1 is below the range, 1.5 is no integer, and
    // 9223372036854775808 is 2^63, one more than a signed 64-bit value holds.
    EXPECT_FALSE(decodeResponse(R"({"version":1,"pairing":{"link":"l","hostName":"h","addresses":[],"port":65536,"expiresAt":1}})"));
    EXPECT_FALSE(decodeResponse(R"({"version":1,"pairing":{"link":"l","hostName":"h","addresses":[],"port":-1,"expiresAt":1}})"));
    EXPECT_FALSE(decodeResponse(R"({"version":1,"pairing":{"link":"l","hostName":"h","addresses":[],"port":1,"expiresAt":1.5}})"));
    EXPECT_FALSE(decodeResponse(R"({"version":1,"pairing":{"link":"l","hostName":"h","addresses":[],"port":1,"expiresAt":9223372036854775808}})"));

    // Strictness stops at keys the reader does not know: version 2 and "novel" pass. The empty
    // name must survive as a value, while the null time must read as absent.
    const auto future = decodeResponse(R"({"version":2,"novel":true,"unpaired":{"id":"ab","name":"","pairedAt":null}})");
    ASSERT_TRUE(future);
    EXPECT_EQ(future->version, 2);
    ASSERT_TRUE(future->unpaired);
    EXPECT_EQ(future->unpaired->name, "");
    EXPECT_FALSE(future->unpaired->pairedAt);

    const auto failure = decodeResponse(R"({"version":1,"error":{"code":"ambiguousDevice","message":"Two."}})");
    // Tests the outer optional before the inner one, and stops the test here because the next line
    // dereferences both.
    ASSERT_TRUE(failure && failure->error);
    EXPECT_EQ(*failure->error, HostControlFailure(HostControlFailure::Code::ambiguousDevice, "Two."));

    // Escaped and unescaped slashes read the same.
    const auto slashes = decodeResponse(R"({"version":1,"pairing":{"link":"velmor:\/\/pair?v=1","hostName":"h","addresses":["10.0.0.2"],"port":47860,"expiresAt":-5}})");
    ASSERT_TRUE(slashes && slashes->pairing);
    EXPECT_EQ(slashes->pairing->link, "velmor://pair?v=1");
    // Unlike the port, the expiry may be negative; the reader limits it by type and not by sign.
    EXPECT_EQ(slashes->pairing->expiresAt, -5);
}

TEST(HostControlResponseTest, WritesOneCompactLineThatReadsBack) {
    HostControlStatus status;
    // The quote and the line break both need escaping. A raw line break inside the name would
    // split the record in two for a reader that works line by line.
    status.hostName = "Desk \"one\"\nline";
    status.port = 47860;
    status.addresses = {"192.168.1.20", "fd00::1"};
    status.isPairingActive = true;
    // The connected device has an address and the paired one below has none, so the round trip
    // covers both forms of the same record.
    status.connected = HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1'700'000'000, "192.168.1.30"};
    status.paired = {HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1'700'000'000, std::nullopt}};
    status.keyStorage = HostKeyStorage::protectedStore;
    status.sound = HostSoundStatus{true, false, std::nullopt};
    // The six counters all differ, so a writer and a reader that disagree about which key holds
    // which counter cannot pass the comparison.
    status.reach = HostReachStatus{true, 47861, false, true, 10, 2, 3, 5, 1, 0};
    status.iCloudRecord = HostICloudRecordStatus::signedOut;
    HostControlResponse response;
    response.status = status;

    const auto line = encodeLine(response);
    ASSERT_TRUE(line);
    // The returned text has no line break even at its end, so whoever sends it must add the
    // terminator.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    EXPECT_EQ(decodeResponse(*line), response);
    // A round trip cannot reveal a spelling that writer and reader share, so the raw JSON is
    // checked too: protectedStore goes out as "protected".
    const auto written = json::parse(*line);
    EXPECT_EQ(written["status"]["keyStorage"], "protected");
    EXPECT_EQ(written["status"]["iCloudRecord"], "signedOut");

    // Absent members are left out, not written as null; an empty list is an empty array.
    HostControlResponse bare;
    bare.status = HostControlStatus{};
    const auto bareJSON = json::parse(*encodeLine(bare));
    // Comparing the whole object also catches extra keys, such as a null port. The order of keys
    // does not matter, because this JSON type compares objects by content.
    EXPECT_EQ(bareJSON["status"], json::parse(R"({"hostName":"","addresses":[],"isPairingActive":false,"paired":[]})"));

    // Text that is not UTF-8 cannot be written.
    EXPECT_FALSE(encodeLine(HostControlRequest(Command::unpair, std::string("\xc3\x28"))));
}

// The text form is what ends up in logs and failure messages, so both ways of getting it are
// checked: the description and the stream operator. Host name and addresses stay out of it as
// well.
TEST(HostControlRecordsTest, PairingNeverShowsItsLink) {
    HostControlPairing pairing{"velmor://pair?v=1&t=secret", "Desk", {"10.0.0.2"}, 47860, 0};
    EXPECT_EQ(pairing.description(), "HostControlPairing(link: redacted, port: 47860)");
    std::ostringstream printed;
    printed << pairing;
    EXPECT_EQ(printed.str(), pairing.description());
}

// The first flag decides alone: when it is false the other two are ignored. The last value has
// three states, where absent adds no words, false adds "silent" and true adds "signal present".
TEST(HostControlRecordsTest, SoundSummaries) {
    EXPECT_EQ((HostSoundStatus{false, true, true}).summary(), "off");
    EXPECT_EQ((HostSoundStatus{true, false, std::nullopt}).summary(), "capturing, computer playing");
    EXPECT_EQ((HostSoundStatus{true, true, false}).summary(), "capturing, computer muted, silent");
    EXPECT_EQ((HostSoundStatus{true, false, true}).summary(), "capturing, computer playing, signal present");
}

TEST(HostReachStatusTest, Summaries) {
    // Either a missing port or a cleared first flag is enough for "off", even with a mapping held
    // and counters above zero.
    EXPECT_EQ((HostReachStatus{true, std::nullopt, true, false, 1, 1, 1, 1, 1, 1}).summary(), "off");
    EXPECT_EQ((HostReachStatus{false, 47860, true, false, 1, 1, 1, 1, 1, 1}).summary(), "off");
    EXPECT_EQ((HostReachStatus{true, 47860, true, false, 10, 2, 3, 5, 1, 0}).summary(),
              "on, port 47860, router mapping held; received 10, unknown sources dropped 2, dropped in all 3, "
              "forwarded 5, admitted 1, open lanes 0");
    // With both mapping flags set, held wins over refused. The cut at 30 characters takes the 12
    // of "on, port 1, " and 18 more, which ends just before the last letter of "held".
    EXPECT_EQ((HostReachStatus{true, 1, true, true, 0, 0, 0, 0, 0, 0}).summary().substr(0, 30), "on, port 1, router mapping hel");
    // The semicolon in the searched text pins the end of the mapping phrase, where the counters
    // begin.
    EXPECT_NE((HostReachStatus{true, 1, false, true, 0, 0, 0, 0, 0, 0}).summary().find("router refused a mapping;"),
              std::string::npos);
    EXPECT_NE((HostReachStatus{true, 1, false, false, 0, 0, 0, 0, 0, 0}).summary().find("no router mapping;"),
              std::string::npos);
}

TEST(HostReachStatusTest, JSONLeavesOutThePortWhileOffAndNeedsEveryCounter) {
    const HostReachStatus off{};
    const auto written = toJSON(off);
    EXPECT_FALSE(written.contains("port"));
    EXPECT_EQ(reachStatusFromJSON(written), off);
    auto withoutReceived = toJSON(HostReachStatus{true, 9, false, false, 1, 2, 3, 4, 5, 6});
    // Reading the complete record first proves it is valid, so the refusal after the erase can
    // only come from the missing counter.
    EXPECT_EQ(reachStatusFromJSON(withoutReceived)->port, 9);
    withoutReceived.erase("received");
    EXPECT_FALSE(reachStatusFromJSON(withoutReceived));
    // A null port written by another program must mean the same as no port, although this writer
    // leaves the key out.
    auto nullPort = toJSON(off);
    nullPort["port"] = nullptr;
    EXPECT_EQ(reachStatusFromJSON(nullPort), off);
}

TEST(HostControlPathTest, PicksTheFirstCandidateThatFits) {
    // The data folder is preferred when both are given. The next case shows that its trailing
    // slash is not doubled.
    EXPECT_EQ(HostControl::socketPath("/home/ann/.local/share", "/run/user/1000"),
              "/home/ann/.local/share/Velmor/control/velmorctl.sock");
    EXPECT_EQ(HostControl::socketPath("/home/ann/.local/share/", std::nullopt),
              "/home/ann/.local/share/Velmor/control/velmorctl.sock");
    EXPECT_EQ(HostControl::socketPath(std::nullopt, "/run/user/1000"), "/run/user/1000/com.dalvon.velmor/velmorctl.sock");
    EXPECT_EQ(HostControl::socketPath(std::nullopt, std::nullopt), std::nullopt);

    // "/" + base + "/Velmor/control/velmorctl.sock" (30 bytes) is 104 bytes: too long, the runtime one is used.
    const std::string longBase = "/" + std::string(73, 'd');
    EXPECT_EQ(HostControl::socketPath(longBase, "/run/user/1000"), "/run/user/1000/com.dalvon.velmor/velmorctl.sock");
    // 1 + 72 + 30 = 103 bytes, the longest path accepted here; one more "d" gives the 104 that was
    // turned down above.
    const std::string fits = "/" + std::string(72, 'd');
    EXPECT_EQ(HostControl::socketPath(fits, "/run/user/1000")->size(), 103u);
    // Both too long: the first, which listening then refuses.
    EXPECT_EQ(HostControl::socketPath(longBase, longBase), longBase + "/Velmor/control/velmorctl.sock");
}

// The environment belongs to the whole process, so the old values are put back at the end. The
// checks are EXPECT and not ASSERT, because an early return would skip that and leak these folders
// into later tests.
TEST(HostControlPathTest, DefaultFollowsTheDataHomeThenTheRuntimeFolder) {
    // Copies the text into a string at once, since the pointer from getenv may become invalid
    // after the setenv calls below.
    const auto saved = [](const char* n) { const char* v = std::getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
    const auto data = saved("XDG_DATA_HOME");
    const auto runtime = saved("XDG_RUNTIME_DIR");
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(HostControl::defaultSocketPath(), "/srv/data/Velmor/control/velmorctl.sock");
    ::setenv("XDG_DATA_HOME", ("/" + std::string(90, 'x')).c_str(), 1);
    // The data path would now take 1 + 90 + 30 = 121 bytes, so the runtime folder is used.
    EXPECT_EQ(HostControl::defaultSocketPath(), "/run/user/7/com.dalvon.velmor/velmorctl.sock");
    // A variable that was not set is removed again, because an empty value is not the same as an
    // unset one.
    data ? ::setenv("XDG_DATA_HOME", data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    runtime ? ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velmor::hostsupport
