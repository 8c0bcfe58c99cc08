/*
 * Finds the cellular interfaces by name prefix and picks the first one that has a usable address.
 * The list from names feeds both exists and current, and current leaves the choice to first.
 * Nothing is cached, so each call reflects the system at that moment.
 */
#include "kit/away/cellular_link.hpp"

#include <algorithm>
#include <utility>

#include <net/if.h>

#include "kit/away/remote_connect.hpp"

namespace velmor::away {

std::vector<std::string> CellularLink::names(const Settings& settings) {
    // The index comes first in the pair so that the sort orders by number: index 3 goes before
    // index 12, whatever their names.
    std::vector<std::pair<unsigned, std::string>> found;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name; ++entry) {
            const std::string name(entry->if_name);
            const bool matches = std::any_of(settings.prefixes.begin(), settings.prefixes.end(), [&](const std::string& p) {
                // An empty prefix would match every interface, so it is passed over.
                return !p.empty() && name.starts_with(p);
            });
            if (matches) found.emplace_back(entry->if_index, name);
        }
        ::if_freenameindex(list);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [index, name] : found) out.push_back(std::move(name));
    return out;
}

bool CellularLink::exists(const Settings& settings) {
    const auto candidates = names(settings);
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; });
}

std::optional<CellularLink> CellularLink::current(const Settings& settings) {
    return first(names(settings), [](const std::string& interface) { return RemoteConnect::phoneAddresses(interface); });
}

std::optional<CellularLink> CellularLink::first(const std::vector<std::string>& names, const Addresses& addresses) {
    for (const auto& name : names) {
        const unsigned index = ::if_nametoindex(name.c_str());
        // Zero means the system no longer knows the name, as when an interface goes away after it
        // was listed.
        if (index == 0) continue;
        auto usable = addresses(name);
        if (!usable.empty()) return CellularLink{name, index, std::move(usable)};
    }
    return std::nullopt;
}

}  // namespace velmor::away
