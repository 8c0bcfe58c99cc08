#pragma once
// The vocabulary of Check Setup: the five items, one item's result with its sentence, the small values the
// host model reports (reach, the rendezvous answer, the router probe, the shared folder), the rules that turn
// them into results, and the rule that hides a reach row's sentence while reach is off. Pure values and
// functions; the runner decides when each rule is applied.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/host/system/session/power_facts.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::hostapp {

using hostsystem::PowerFacts;

enum class SetupCheckItem : std::uint8_t { service, network, router, sleep, iCloud };
inline constexpr std::array<SetupCheckItem, 5> allSetupCheckItems{
    SetupCheckItem::service, SetupCheckItem::network, SetupCheckItem::router, SetupCheckItem::sleep,
    SetupCheckItem::iCloud};
// The items that depend on reach from anywhere.
inline constexpr std::array<SetupCheckItem, 3> reachSetupCheckItems{SetupCheckItem::service,
                                                                    SetupCheckItem::network,
                                                                    SetupCheckItem::router};
bool isReachItem(SetupCheckItem item);
std::string_view name(SetupCheckItem item);
// The row's label in the Check Setup window.
std::string_view label(SetupCheckItem item);

struct SetupCheckResult {
    enum class Kind : std::uint8_t { pass, problem, notChecked, checking };
    Kind kind = Kind::checking;
    std::string text;  // empty while checking

    static SetupCheckResult pass(std::string text) { return {Kind::pass, std::move(text)}; }
    static SetupCheckResult problem(std::string text) { return {Kind::problem, std::move(text)}; }
    static SetupCheckResult notChecked(std::string text) { return {Kind::notChecked, std::move(text)}; }
    static SetupCheckResult checking() { return {Kind::checking, {}}; }
    friend bool operator==(const SetupCheckResult&, const SetupCheckResult&) = default;
};
std::string_view name(SetupCheckResult::Kind kind);

// What the host model reports about reach from anywhere.
struct SetupCheckAnywhere {
    bool isSwitchOn = false;        // the owner turned reach from anywhere on
    bool isOpen = false;            // the controller is on and its public port is open
    bool isMapped = false;          // the controller holds a router port mapping
    bool isMappedPublic = false;    // and that mapping's external address is public
    protocol::RouterKind routerKind = protocol::RouterKind::unknown;
    // The interface of the default route holds a public IPv4 address: no router stands in the way.
    bool hasPublicAddress = false;
    friend bool operator==(const SetupCheckAnywhere&, const SetupCheckAnywhere&) = default;
};

// How fresh the rendezvous service's last answer is.
struct VoruAnswer {
    enum class Kind : std::uint8_t { answered, notAsked, waiting, failed };
    Kind kind = Kind::notAsked;
    std::chrono::nanoseconds ago{0};  // answered only

    static VoruAnswer answered(std::chrono::nanoseconds ago) { return {Kind::answered, ago}; }
    static VoruAnswer notAsked() { return {Kind::notAsked, {}}; }
    static VoruAnswer waiting() { return {Kind::waiting, {}}; }
    static VoruAnswer failed() { return {Kind::failed, {}}; }
    friend bool operator==(const VoruAnswer&, const VoruAnswer&) = default;
};

// The router's answer to one port-mapping request.
struct RouterProbe {
    enum class Kind : std::uint8_t { accepted, refused };
    Kind kind = Kind::refused;
    bool isPublic = false;  // accepted only: the external address is a global unicast address

    static RouterProbe accepted(bool isPublic) { return {Kind::accepted, isPublic}; }
    static RouterProbe refused() { return {Kind::refused, false}; }
    friend bool operator==(const RouterProbe&, const RouterProbe&) = default;
};

// Where the reachable-computer record would be kept: the shared folder.
enum class ICloudAnswer : std::uint8_t { notUsed, signedIn, signedOut, unknown };

// The time limits of a run's readings; the program keeps the defaults.
struct SetupCheckLimits {
    std::chrono::nanoseconds network = std::chrono::seconds(2);
    std::chrono::nanoseconds anywhere = std::chrono::seconds(3);
    std::chrono::nanoseconds voru = std::chrono::seconds(6);  // polling for a fresh rendezvous answer
    std::chrono::nanoseconds voruEvery = std::chrono::milliseconds(500);
    std::chrono::nanoseconds probe = std::chrono::seconds(6);
    std::chrono::nanoseconds power = std::chrono::seconds(4);
    std::chrono::nanoseconds iCloud = std::chrono::seconds(8);
};

struct CheckSetupLayout {
    bool isSwitchOn = false;
    // Whether the row shows its sentence: always with reach on; with reach off, not for a reach row that
    // only says to turn reach on.
    bool showsLine(SetupCheckItem item, const SetupCheckResult& result) const;
};

namespace CheckSetupWords {
inline constexpr std::string_view noNetwork = "This computer is not connected to a network. Connect it, then check again.";
inline constexpr std::string_view tryAgain = "Couldn't check this. Check Setup again in a moment.";
inline constexpr std::string_view turnOn = "Turn on Reach this computer from anywhere to check this.";
inline constexpr std::string_view servicePass = "Velmor service reachable";
inline constexpr std::string_view serviceProblem =
    "Can't reach the Velmor service. Check this computer's internet connection, then check again.";
inline constexpr std::string_view networkPass = "Direct connections work from most places";
inline constexpr std::string_view networkProblem =
    "This computer's network blocks direct connections from away. Turning on UPnP or NAT-PMP in your "
    "router's settings may fix it. Tailscale on both devices works everywhere.";
inline constexpr std::string_view routerPass = "Your router accepts requests from Velmor";
inline constexpr std::string_view noRouter = "No router stands between this computer and the internet";
inline constexpr std::string_view routerProblemMild =
    "Your router does not accept requests from Velmor. Most connections still work. Turning on UPnP or "
    "NAT-PMP in your router's settings helps more of them.";
inline constexpr std::string_view routerProblem =
    "Your router does not accept requests from Velmor. Turn on UPnP or NAT-PMP in your router's settings so "
    "your devices can reach this computer from away.";
inline constexpr std::string_view awakeLaptop = "This computer stays awake while plugged in";
inline constexpr std::string_view awake = "This computer stays awake";
inline constexpr std::string_view sleepUnknown =
    "Couldn't check this: this desktop's sleep setting cannot be read. Make sure this computer does not sleep "
    "while your devices need it.";
inline constexpr std::string_view folderPass = "The shared folder is set";
inline constexpr std::string_view folderProblem =
    "No shared folder is set. In a folder your devices sync with, Velmor keeps a signed note of where to reach "
    "this computer from away. Without it devices still find this computer, a little more slowly.";
inline constexpr std::string_view checking = "Checking";

// While a row runs, with the longest it may take: "Checking (at most 10 seconds)"; whole seconds, rounded up.
std::string checkingFor(std::chrono::nanoseconds limit);
// "This computer sleeps after 10 minutes. In Settings, Power, turn off Automatic Suspend."
std::string sleepProblem(int minutes, bool isLaptop);
}  // namespace CheckSetupWords

namespace SetupCheck {
// `hasNetwork` none: the network reading did not come; `voru` none: no answer in time, or none asked.
SetupCheckResult service(std::optional<bool> hasNetwork, const SetupCheckAnywhere& anywhere,
                         std::optional<VoruAnswer> voru);
SetupCheckResult sleep(bool keepsAwake, const std::optional<PowerFacts>& power);
SetupCheckResult iCloud(std::optional<ICloudAnswer> answer, bool wasSignedOut);
// The router and network rows from the reach state, the network reading (none: it did not come) and the
// probe's answer (none: no probe made, or none in time).
SetupCheckResult router(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork,
                        std::optional<RouterProbe> probe);
SetupCheckResult network(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork,
                         std::optional<RouterProbe> probe);
// Whether a run asks the router: reach on, no public mapping held, a network, and a router in the way.
bool probesRouter(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork);
// The longest a run takes to decide the item: its readings' limits along the longest chain that decides it.
std::chrono::nanoseconds limit(SetupCheckItem item, const SetupCheckLimits& limits = {});
}  // namespace SetupCheck

// Check Setup's rows as they stand, and whether a run is under way.
using SetupCheckResults = std::map<SetupCheckItem, SetupCheckResult>;
struct SetupCheckSnapshot {
    SetupCheckResults results;  // an item without an entry has not been run yet
    bool isRunning = false;
    friend bool operator==(const SetupCheckSnapshot&, const SetupCheckSnapshot&) = default;
};

}  // namespace velmor::hostapp
