#pragma once
// The device's cellular data interface and its usable addresses, so that a device application can tell
// whether a cellular path exists and dial over it (a client front can be bound to an interface by index).
// Cellular interfaces are recognised by name only: on Linux their names begin with a known prefix
// ("wwan" and "wwp" from the kernel's WWAN and USB modem drivers, "rmnet" from Qualcomm modems).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/away/remote_types.hpp"

namespace velmor::away {

// Which interface names count as cellular: those beginning with one of the prefixes.
struct CellularLinkSettings {
    std::vector<std::string> prefixes{"wwan", "wwp", "rmnet"};
};

struct CellularLink {
    using Settings = CellularLinkSettings;
    using Addresses = std::function<std::vector<ReachAddress>(const std::string& interface)>;

    std::string name;
    std::uint32_t index = 0;
    std::vector<ReachAddress> addresses;  // usable ones, in interface order

    // The system's interfaces whose name begins with one of the prefixes, in index order.
    static std::vector<std::string> names(const Settings& settings = {});
    // Whether any such interface exists.
    static bool exists(const Settings& settings = {});
    // The first such interface with at least one usable address (IPv4 but 127/8 and 169.254/16, or
    // global unicast IPv6); nothing when there is none.
    static std::optional<CellularLink> current(const Settings& settings = {});
    // The first of the named interfaces that the system knows and for which `addresses` gives something.
    static std::optional<CellularLink> first(const std::vector<std::string>& names, const Addresses& addresses);

    friend bool operator==(const CellularLink&, const CellularLink&) = default;
};

}  // namespace velmor::away
