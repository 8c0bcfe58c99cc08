/*
 * Pins down the small value types of a remote dial: the text of a report's log line, the flags
 * derived from a report, path names, target defaults and the conversion of timings. Log lines are
 * compared as whole strings, so a change in wording, spacing or field order fails here. The tests
 * share helpers but no state.
 */
#include <gtest/gtest.h>

#include "kit/away/remote_types.hpp"
#include "tests/away/away_test_support.hpp"

namespace velmor::away {
namespace {

using testing::endpoint;
using OutcomeKind = RemoteOutcome::Kind;

RemoteTarget target(RemotePath path) { return RemoteTarget(path, endpoint({81, 2, 3, 4}, 5000)); }

struct LineCase {
    const char* name;
    RemoteReport report;
    const char* line;
};

// The arguments follow the order of the fields in the log line, so a table row can be read against
// its expected text from left to right.
RemoteReport report(RemoteOutcome outcome, int knocks, bool reply, RouterKind phone, std::optional<RouterKind> mac,
                    int skew, std::map<RemotePath, bool> tried) {
    RemoteReport r;
    r.outcome = std::move(outcome);
    r.knocksSent = knocks;
    r.gotReply = reply;
    r.phoneRouter = phone;
    r.macRouter = mac;
    r.clockSkewCount = skew;
    r.tried = std::move(tried);
    return r;
}

TEST(RemoteReport, LogLineTable) {
    // The tried list prints in a fixed order, whatever order the row gives: relay is written
    // before stored in the second row but printed after it. A missing mac router and
    // RouterKind::none both print as none, so the line cannot tell them apart.
    const LineCase cases[] = {
        {"default", RemoteReport{},
         "outcome=noReply knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"},
        {"relay after stored",
         report(RemoteOutcome::connected(target(RemotePath::relay)), 2, false, RouterKind::symmetric, std::nullopt, 0,
                {{RemotePath::relay, true}, {RemotePath::stored, false}}),
         "outcome=connected(relay) knocks=2 reply=false phoneRouter=symmetric macRouter=none skew=0 "
         "tried=[stored=no,relay=ok]"},
        {"mac router none prints none",
         report(RemoteOutcome::of(OutcomeKind::blocked), 1, true, RouterKind::endpointIndependent, RouterKind::none, 0,
                {{RemotePath::punched, false}, {RemotePath::ipv6, false}}),
         "outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=none skew=0 "
         "tried=[ipv6=no,punched=no]"},
        {"punched",
         report(RemoteOutcome::connected(target(RemotePath::punched)), 1, true, RouterKind::none,
                RouterKind::endpointIndependent, 0, {{RemotePath::punched, true}, {RemotePath::lan, false}}),
         "outcome=connected(punched) knocks=1 reply=true phoneRouter=none macRouter=endpointIndependent skew=0 "
         "tried=[punched=ok,lan=no]"},
        {"skew", report(RemoteOutcome::of(OutcomeKind::clockSkew), 3, false, RouterKind::unknown, std::nullopt, 2, {}),
         "outcome=clockSkew knocks=3 reply=false phoneRouter=unknown macRouter=none skew=2 tried=[]"},
        {"others",
         report(RemoteOutcome::of(OutcomeKind::voruUnreachable), 0, false, RouterKind::unknown, std::nullopt, 0, {}),
         "outcome=voruUnreachable knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"},
        {"no candidates", report(RemoteOutcome::of(OutcomeKind::noCandidates), 0, false, RouterKind::symmetric,
                                 std::nullopt, 0, {}),
         "outcome=noCandidates knocks=0 reply=false phoneRouter=symmetric macRouter=none skew=0 tried=[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.report.logLine(), c.line) << c.name;
}

TEST(RemoteReport, DirectFlags) {
    auto r = report(RemoteOutcome::connected(target(RemotePath::relay)), 1, true, RouterKind::none, std::nullopt, 0, {});
    EXPECT_FALSE(r.isDirectConnection());
    EXPECT_TRUE(r.directFailed());
    // Ending on the relay counts as a direct failure if the host replied; without a reply it does
    // not.
    r.gotReply = false;
    EXPECT_FALSE(r.directFailed());
    r.outcome = RemoteOutcome::connected(target(RemotePath::lan));
    r.gotReply = true;
    EXPECT_TRUE(r.isDirectConnection());
    EXPECT_FALSE(r.directFailed());
    // gotReply is still true from the step above, so this is a dial that was answered and then
    // blocked.
    r.outcome = RemoteOutcome::of(OutcomeKind::blocked);
    EXPECT_TRUE(r.directFailed());
}

TEST(RemotePathTest, RawValuesRoundTripExactly) {
    for (const RemotePath path : allRemotePaths) EXPECT_EQ(remotePathFromRaw(rawValue(path)), path);
    // Parsing is case sensitive, and an unknown name gives nullopt instead of a default path.
    EXPECT_EQ(remotePathFromRaw("IPV6"), std::nullopt);
    EXPECT_EQ(remotePathFromRaw(""), std::nullopt);
}

TEST(RemoteTargetTest, VideoDefaultsToQuic) {
    const RemoteTarget t(RemotePath::lan, endpoint({192, 168, 1, 2}, 4000));
    EXPECT_EQ(t.video, t.quic);
    const RemoteTarget u(RemotePath::lan, endpoint({192, 168, 1, 2}, 4000), endpoint({192, 168, 1, 2}, 4001));
    // Both targets share path and quic endpoint and differ in video alone, port 4000 against 4001,
    // so equality has to look at video too.
    EXPECT_NE(t, u);
}

TEST(RemoteTimingsTest, MillisDropsNegativeAndFractions) {
    // 1999 µs is cut to 1 ms, not rounded up to 2, and a negative span becomes 0.
    EXPECT_EQ(RemoteTimings::millis(std::chrono::microseconds(1999)), 1u);
    EXPECT_EQ(RemoteTimings::millis(std::chrono::milliseconds(-5)), 0u);
    const RemoteTimings t;
    // These are the built-in defaults, so changing relayWithoutReply from 3 s or the number of
    // punch offsets means changing this test.
    EXPECT_EQ(RemoteTimings::millis(t.relayWithoutReply), 3000u);
    EXPECT_EQ(t.punchOffsets.size(), 3u);
}

}  // namespace
}  // namespace velmor::away
