#pragma once
// The phone's own network away from home, in network namespaces, hung on the lab's internet bridge:
//   router the phone's router 198.18.0.3 / 10.88.0.1 (and a second WAN address 198.18.0.4 it can switch
//          to), mapping its LAN to one WAN address (port-preserving, or symmetric) and letting in only
//          answers;
//   phone  the phone 10.88.0.2, later 10.88.0.3.
// Both namespaces go when it goes; it starts no process.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/lab/network_namespace.hpp"

namespace velmor::testing {

struct PhoneNetwork {
    static constexpr const char* routerWAN = "198.18.0.3";
    static constexpr const char* secondWAN = "198.18.0.4";
    static constexpr const char* phoneAddress = "10.88.0.2";
    static constexpr const char* movedPhoneAddress = "10.88.0.3";

    NetworkNamespace router, phone;
    std::filesystem::path folder;
    bool symmetric = false;

    PhoneNetwork(NetworkNamespace r, NetworkNamespace p) : router(std::move(r)), phone(std::move(p)) {}
    PhoneNetwork(const PhoneNetwork&) = delete;
    PhoneNetwork& operator=(const PhoneNetwork&) = delete;
    ~PhoneNetwork() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Nothing (and why) when it cannot be built here. `outside` holds the bridge "br0".
    static std::unique_ptr<PhoneNetwork> make(const NetworkNamespace& outside, bool symmetric, std::string& why) {
        auto r = NetworkNamespace::make("velmor-phone-rtr");
        auto p = NetworkNamespace::make("velmor-phone");
        if (!r || !p) {
            why = "network namespaces cannot be made here (needs root)";
            return nullptr;
        }
        auto net = std::make_unique<PhoneNetwork>(std::move(*r), std::move(*p));
        net->symmetric = symmetric;
        const auto& R = net->router;
        const auto& P = net->phone;
        const bool linked =
            R.ip("link set lo up") && P.ip("link set lo up") &&
            R.ip("link add wan type veth peer name phonewan netns " + outside.name()) &&
            outside.ip("link set phonewan master br0") && outside.ip("link set phonewan up") &&
            R.ip(std::string("addr add ") + routerWAN + "/24 dev wan") &&
            R.ip(std::string("addr add ") + secondWAN + "/24 dev wan") && R.ip("link set wan up") &&
            R.ip("link add lan type veth peer name eth0 netns " + P.name()) &&
            R.ip("addr add 10.88.0.1/24 dev lan") && R.ip("link set lan up") &&
            P.exec("sysctl -qw net.ipv4.conf.all.promote_secondaries=1") &&
            P.ip(std::string("addr add ") + phoneAddress + "/24 dev eth0") && P.ip("link set eth0 up") &&
            P.ip("route add default via 10.88.0.1") && R.exec("sysctl -qw net.ipv4.ip_forward=1");
        if (!linked) {
            why = "the phone's network cannot be made here";
            return nullptr;
        }
        net->folder = std::filesystem::temp_directory_path() / ("velmor-phone-" + R.name());
        std::filesystem::create_directories(net->folder);
        const auto rules = net->folder / "router.nft";
        std::ofstream(rules) << "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat;\n"
                             << "  " << net->mapping(routerWAN) << "\n }\n}\n"
                             << "table ip filter {\n chain input {\n  type filter hook input priority filter;\n"
                                "  iifname \"wan\" meta l4proto udp ct state new drop\n }\n}\n";
        if (!R.exec("nft -f " + rules.string())) {
            why = "nftables cannot be loaded in the phone's router";
            return nullptr;
        }
        return net;
    }

    // The phone's public address changes under its running flows: the router maps the LAN to its second
    // WAN address from now on, and the phone takes a new LAN address in place of its old one, so that
    // every flow starts afresh through the new mapping.
    bool changeAddress() const {
        const auto rules = folder / "moved.nft";
        std::ofstream(rules) << "flush chain ip nat postrouting\n"
                             << "add rule ip nat postrouting " << mapping(secondWAN) << "\n";
        return router.exec("nft -f " + rules.string()) &&
               phone.ip(std::string("addr add ") + movedPhoneAddress + "/24 dev eth0") &&
               phone.ip(std::string("addr del ") + phoneAddress + "/24 dev eth0") &&
               phone.ip("route replace default via 10.88.0.1");
    }

private:
    std::string mapping(const char* wan) const {
        return std::string("ip saddr 10.88.0.0/24 oifname \"wan\" snat to ") + wan + (symmetric ? " random" : "");
    }
};

}  // namespace velmor::testing
