/*
 * Checks how controlReport condenses a HostAnywhere status and the front counters into a
 * HostReachStatus, and how that report's summary() reads as text. Each ReportCase supplies the
 * inputs and both expected results, and the single parameterised test builds the status, calls
 * controlReport once and compares the two outputs. busyCounters() supplies non-zero counts to the
 * cases that need them, so that sums and left-out fields show up in the comparison.
 */
#include "kit/hostsupport/control_report.hpp"

#include <gtest/gtest.h>

namespace velmor::hostsupport {
namespace {

// The drops are spread over three tallies so that the total has to be summed: front holds 3 (two
// unknownSource, one laneTaken), knock 1 and move 1, which gives the 5 dropped in all. Only the
// two unknownSource drops make up the separate unknown-source count.
reach::FrontCounters busyCounters() {
    reach::FrontCounters counters;
    counters.received = 10;
    counters.forwardedIn = 5;
    counters.forwardedOut = 7;  // not reported
    counters.admitted = 1;
    counters.openLanes = 2;
    counters.front.add(reach::FrontDrop::unknownSource);
    counters.front.add(reach::FrontDrop::unknownSource);
    counters.front.add(reach::FrontDrop::laneTaken);
    counters.knock.add(reach::KnockGate::Drop::replay);
    counters.move.add(reach::MoveGate::Drop::badHMAC);
    return counters;
}

struct ReportCase {
    const char* name;
    bool isOn;
    bool isMapped;
    bool routerRefused;
    reach::FrontCounters counters;
    HostReachStatus report;
    std::string summary;
};

class ControlReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ControlReport, FillsTheReportFromTheStatusAndTheCounters) {
    const auto& c = GetParam();
    reach::HostAnywhere::Status status;
    status.isOn = c.isOn;
    // The port is set in every case, also when isOn is false, so the off rows prove that the
    // report leaves it out.
    status.port = 47860;
    status.isMapped = c.isMapped;
    status.routerRefused = c.routerRefused;
    status.knowsVoru = true;  // not reported
    const auto report = controlReport(status, c.counters);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(report.summary(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlReport,
    ::testing::Values(
        ReportCase{"NoFrontDoorGivesZeros", false, false, false, reach::FrontCounters(),
                   HostReachStatus{false, std::nullopt, false, false, 0, 0, 0, 0, 0, 0}, "off"},
        ReportCase{"OffKeepsNoPortButCounts", false, false, true, busyCounters(),
                   HostReachStatus{false, std::nullopt, false, true, 10, 2, 5, 5, 1, 2}, "off"},
        ReportCase{"OnAndMapped", true, true, true, busyCounters(),
                   HostReachStatus{true, 47860, true, true, 10, 2, 5, 5, 1, 2},
                   "on, port 47860, router mapping held; received 10, unknown sources dropped 2, dropped in all 5, "
                   "forwarded 5, admitted 1, open lanes 2"},
        ReportCase{"OnWithoutMapping", true, false, false, reach::FrontCounters(),
                   HostReachStatus{true, 47860, false, false, 0, 0, 0, 0, 0, 0},
                   "on, port 47860, no router mapping; received 0, unknown sources dropped 0, dropped in all 0, "
                   "forwarded 0, admitted 0, open lanes 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::hostsupport
