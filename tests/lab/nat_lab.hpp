#pragma once
// A home network behind a router, in network namespaces, for tests of reach:
//   inet   the internet: a bridge holding the rendezvous addresses A 198.18.0.10 and B 198.18.0.11 (coturn
//          answers STUN on both) and room for more hosts (addOutsideAddress);
//   router the home router 198.18.0.2 / 10.77.0.1, masquerading its LAN (port-preserving, or symmetric),
//          letting in only answers and STUN; optionally running miniupnpd (UPnP IGD and NAT-PMP), which
//          checks the outer NAT with STUN against coturn before it forwards;
//   home   the host 10.77.0.2.
// Every process it starts and every namespace it makes is ended when the lab goes.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tests/lab/network_namespace.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::testing {

struct NatLab {
    struct Options {
        bool symmetric = false;    // the router gives every flow a new port
        bool withRouter = false;   // miniupnpd runs in the router
        bool stunRefused = false;  // the router drops STUN answers: miniupnpd finds no usable NAT
    };

    static constexpr const char* routerWAN = "198.18.0.2";
    static constexpr const char* routerLAN = "10.77.0.1";
    static constexpr const char* hostAddress = "10.77.0.2";

    NetworkNamespace inet, router, home;
    std::filesystem::path folder;
    std::unique_ptr<ChildProcess> coturn;
    std::unique_ptr<ChildProcess> miniupnpd;

    NatLab(NetworkNamespace i, NetworkNamespace r, NetworkNamespace h)
        : inet(std::move(i)), router(std::move(r)), home(std::move(h)) {}
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;
    ~NatLab() {
        // A miniupnpd that spins may ignore TERM: it gets KILL after the grace.
        if (miniupnpd) miniupnpd->stop(std::chrono::milliseconds(1000));
        if (coturn) coturn->stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Nothing (and why) when the lab cannot be built here.
    static std::unique_ptr<NatLab> make(const Options& options, std::string& why) {
        auto i = NetworkNamespace::make("velmor-nat-inet");
        auto r = NetworkNamespace::make("velmor-nat-rtr");
        auto h = NetworkNamespace::make("velmor-nat-home");
        if (!i || !r || !h) {
            why = "network namespaces cannot be made here (needs root)";
            return nullptr;
        }
        auto lab = std::make_unique<NatLab>(std::move(*i), std::move(*r), std::move(*h));
        const auto& I = lab->inet;
        const auto& R = lab->router;
        const auto& H = lab->home;
        const bool linked =
            I.ip("link set lo up") && R.ip("link set lo up") && H.ip("link set lo up") &&
            I.ip("link add br0 type bridge") && I.ip("link set br0 up") &&
            I.ip("addr add 198.18.0.10/24 dev br0") && I.ip("addr add 198.18.0.11/24 dev br0") &&
            R.ip("link add wan type veth peer name rtr netns " + I.name()) &&
            I.ip("link set rtr master br0") && I.ip("link set rtr up") &&
            R.ip("addr add 198.18.0.2/24 dev wan") && R.ip("link set wan up") &&
            R.ip("link add lan type veth peer name eth0 netns " + H.name()) &&
            R.ip("addr add 10.77.0.1/24 dev lan") && R.ip("link set lan up") &&
            H.ip("addr add 10.77.0.2/24 dev eth0") && H.ip("link set eth0 up") &&
            H.ip("route add default via 10.77.0.1") && R.exec("sysctl -qw net.ipv4.ip_forward=1");
        if (!linked) {
            why = "the lab's links cannot be made here";
            return nullptr;
        }
        lab->folder = std::filesystem::temp_directory_path() / ("velmor-nat-" + I.name());
        std::filesystem::create_directories(lab->folder);

        const auto rules = lab->folder / "router.nft";
        {
            std::ofstream out(rules);
            out << "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat;\n"
                   "  ip saddr 10.77.0.0/24 oifname \"wan\" masquerade"
                << (options.symmetric ? " random" : "") << "\n }\n}\n"
                << "table ip filter {\n chain input {\n  type filter hook input priority filter;\n"
                << (options.stunRefused ? "" : "  iifname \"wan\" udp sport 3478-3479 accept\n")
                << "  iifname \"wan\" meta l4proto udp ct state new drop\n }\n}\n";
            if (options.withRouter) {
                // The chains miniupnpd fills with its forwarding and redirection rules.
                out << "table inet filter {\n"
                       " chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; "
                       "}\n"
                       " chain miniupnpd { }\n"
                       " chain prerouting { type nat hook prerouting priority -100; policy accept; "
                       "jump prerouting_miniupnpd; }\n"
                       " chain postrouting { type nat hook postrouting priority 100; policy accept; "
                       "jump postrouting_miniupnpd; }\n"
                       " chain prerouting_miniupnpd { }\n chain postrouting_miniupnpd { }\n}\n";
            }
        }
        if (!R.exec("nft -f " + rules.string())) {
            why = "nftables cannot be loaded in the router namespace";
            return nullptr;
        }

        const auto turn = lab->folder / "turnserver.conf";
        std::ofstream(turn) << "listening-ip=198.18.0.10\nlistening-ip=198.18.0.11\nlistening-port=3478\n"
                               "stun-only\nno-cli\nno-tls\nno-dtls\nsimple-log\n"
                            << "log-file=" << (lab->folder / "turn.log").string() << "\n"
                            << "pidfile=" << (lab->folder / "turn.pid").string() << "\n"
                            << "userdb=" << (lab->folder / "turndb").string() << "\n";
        lab->coturn =
            ChildProcess::spawn({"ip", "netns", "exec", I.name(), "turnserver", "-c", turn.string()});

        if (options.withRouter) {
            const auto conf = lab->folder / "miniupnpd.conf";
            std::ofstream(conf) << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=5000\n"
                                   "enable_natpmp=yes\nenable_upnp=yes\n"
                                   "ext_perform_stun=yes\next_stun_host=198.18.0.10\next_stun_port=3478\n"
                                   "secure_mode=yes\nsystem_uptime=yes\n"
                                   "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                   "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                   "deny 0-65535 0.0.0.0/0 0-65535\n";
            lab->miniupnpd =
                ChildProcess::spawn({"ip", "netns", "exec", R.name(), "miniupnpd", "-f", conf.string(), "-d",
                                     "-P", (lab->folder / "miniupnpd.pid").string()},
                                    {}, std::nullopt, lab->routerLog());
        }
        return lab;
    }

    std::filesystem::path routerLog() const { return folder / "miniupnpd.log"; }

    // Waits until miniupnpd has judged the outer NAT: true once it forwards, false once it has refused (or
    // nothing was said within `limit`).
    bool waitForRouter(std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(routerLog());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("Port forwarding is now enabled") != std::string::npos) return true;
            if (text.str().find("Port forwarding is now disabled") != std::string::npos) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The rules miniupnpd holds for its mappings (empty when there are none).
    std::string redirections() const {
        const auto out = folder / "rules.txt";
        (void)router.exec("sh -c 'nft list chain inet filter prerouting_miniupnpd > " + out.string() + "'");
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // STUN (a datagram whose first two bits are 0) sent to A:443 or B:443 goes to coturn on 3478, and its
    // answers leave from 443: a stateless rewrite, so the host's later keepalives on the same flow still
    // reach a rendezvous stand-in on 443 (a stateful dnat sent them to coturn too).
    bool routeStunToCoturn() const {
        const auto rules = folder / "stun-rewrite.nft";
        std::ofstream(rules) << "table ip velmor_stun {\n"
                                " chain pre { type filter hook prerouting priority -300;\n"
                                "  ip daddr { 198.18.0.10, 198.18.0.11 } udp dport 443 @th,64,2 0 notrack "
                                "udp dport set 3478\n }\n"
                                " chain out { type filter hook output priority -300;\n"
                                "  ip saddr { 198.18.0.10, 198.18.0.11 } udp sport 3478 notrack udp sport set 443\n"
                                " }\n}\n";
        return inet.exec("nft -f " + rules.string());
    }

    // One more host on the internet, with the address on the bridge.
    bool addOutsideAddress(const std::string& address) const {
        return inet.ip("addr add " + address + "/24 dev br0");
    }
};

// A home network whose router takes every datagram and never answers: the router's address resolves and
// what is sent to it is dropped, so that a router library asks again and again (NAT-PMP for about two
// minutes) before it gives up. The host is 10.77.0.2, the router 10.77.0.1. Nothing when it cannot be made.
inline std::optional<NetworkNamespace> behindSilentRouter(const std::string& prefix) {
    auto place = NetworkNamespace::make(prefix);
    if (!place) return std::nullopt;
    const bool made = place->ip("link set lo up") && place->ip("link add home type veth peer name router") &&
                      place->ip("addr add 10.77.0.2/24 dev home") && place->ip("link set home up") &&
                      place->ip("link set router up") &&
                      place->ip("neigh add 10.77.0.1 lladdr 02:00:00:00:00:01 dev home nud permanent") &&
                      place->ip("route add default via 10.77.0.1");
    if (!made) return std::nullopt;
    return place;
}

// Moves the calling thread into a namespace for as long as it lives; threads it starts meanwhile are born
// there. In the main thread this also makes /proc/net (which libraries read for routes) the namespace's.
class EnteredNamespace {
  public:
    explicit EnteredNamespace(const NetworkNamespace& place)
        : back_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int fd = ::open(("/var/run/netns/" + place.name()).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = fd >= 0 && back_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~EnteredNamespace() {
        if (entered_) (void)::setns(back_, CLONE_NEWNET);
        if (back_ >= 0) ::close(back_);
    }
    EnteredNamespace(const EnteredNamespace&) = delete;
    EnteredNamespace& operator=(const EnteredNamespace&) = delete;
    bool entered() const { return entered_; }

  private:
    int back_ = -1;
    bool entered_ = false;
};

// An event loop whose thread lives in a namespace (a front door opens its sockets there).
struct NamespaceLoop {
    explicit NamespaceLoop(const NetworkNamespace& place) : name(place.name()) {}
    std::string name;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::setns(fd, CLONE_NEWNET);
            ::close(fd);
        }
        io.run();
    }};
    ~NamespaceLoop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

}  // namespace velmor::testing
