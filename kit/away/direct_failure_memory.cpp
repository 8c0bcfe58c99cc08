/*
 * Decides from a network's recent failures whether a dial should skip the direct try. directFailed
 * builds on the previous entry only while isLive accepts it, then prunes the map. usesRelayAtOnce
 * applies the same test, so a dead entry has no effect even before it is removed. encoded and
 * decode carry the map between runs.
 */
#include "kit/away/direct_failure_memory.hpp"

#include <nlohmann/json.hpp>

namespace velmor::away {

bool DirectFailureMemory::isLive(const Entry& entry, std::uint64_t now, std::uint64_t wallNow) {
    // An uptime below the saved one means the clock restarted; testing that first also keeps the
    // unsigned subtraction from wrapping.
    if (now < entry.updated || now - entry.updated >= relayMillis) return false;
    // A wall clock set back does not kill the entry here.
    if (wallNow > entry.updatedWall && wallNow - entry.updatedWall >= relayMillis) return false;
    // Once the relay period ends the whole entry is dead, so the next failure counts as the first
    // again.
    return !entry.relayUntil || now < *entry.relayUntil;
}

bool DirectFailureMemory::usesRelayAtOnce(const std::string& network, std::uint64_t uptimeMillis,
                                          std::uint64_t wallMillis) const {
    const auto it = entries.find(network);
    return it != entries.end() && it->second.relayUntil && isLive(it->second, uptimeMillis, wallMillis);
}

void DirectFailureMemory::directFailed(const std::string& network, std::uint64_t uptimeMillis,
                                       std::uint64_t wallMillis) {
    Entry entry;
    if (const auto it = entries.find(network); it != entries.end() && isLive(it->second, uptimeMillis, wallMillis)) {
        entry.failures = it->second.failures + 1;
        entry.relayUntil = it->second.relayUntil;
    }
    // A live entry keeps its deadline: failures at uptime 1000 and 5000 set it to 86,405,000, and
    // a third at 9000 leaves it there.
    if (!entry.relayUntil && entry.failures >= failuresBeforeRelay) entry.relayUntil = uptimeMillis + relayMillis;
    entry.updated = uptimeMillis;
    entry.updatedWall = wallMillis;
    entries[network] = entry;
    prune(uptimeMillis, wallMillis);
}

void DirectFailureMemory::directSucceeded(const std::string& network) { entries.erase(network); }

void DirectFailureMemory::prune(std::uint64_t now, std::uint64_t wallNow) {
    std::erase_if(entries, [&](const auto& item) { return !isLive(item.second, now, wallNow); });
    // decode does not prune, so a loaded map can be over the limit by several entries.
    while (entries.size() > maxEntries) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.updated < oldest->second.updated) oldest = it;
        }
        entries.erase(oldest);
    }
}

std::string DirectFailureMemory::encoded() const {
    nlohmann::json list = nlohmann::json::object();
    for (const auto& [network, entry] : entries) {
        nlohmann::json item = {{"failures", entry.failures}, {"updated", entry.updated},
                               {"updatedWall", entry.updatedWall}};
        if (entry.relayUntil) item["relayUntil"] = *entry.relayUntil;
        list[network] = std::move(item);
    }
    return nlohmann::json{{"entries", std::move(list)}}.dump();
}

std::optional<DirectFailureMemory> DirectFailureMemory::decode(const std::string& json) {
    // With exceptions turned off, malformed text gives a discarded value, which fails the object
    // test below.
    const auto root = nlohmann::json::parse(json, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    const auto list = root.find("entries");
    if (list == root.end() || !list->is_object()) return std::nullopt;
    DirectFailureMemory memory;
    for (const auto& [network, item] : list->items()) {
        // One malformed entry rejects the whole text, not just itself.
        if (!item.is_object()) return std::nullopt;
        const auto failures = item.find("failures");
        const auto updated = item.find("updated");
        if (failures == item.end() || !failures->is_number_integer() || updated == item.end() ||
            !updated->is_number_unsigned()) {
            return std::nullopt;
        }
        Entry entry;
        entry.failures = failures->get<int>();
        entry.updated = updated->get<std::uint64_t>();
        if (const auto until = item.find("relayUntil"); until != item.end()) {
            if (!until->is_number_unsigned()) return std::nullopt;
            entry.relayUntil = until->get<std::uint64_t>();
        }
        // When absent the time stays 0, which isLive finds over a day old by a present-day wall
        // clock.
        if (const auto wall = item.find("updatedWall"); wall != item.end()) {
            if (!wall->is_number_unsigned()) return std::nullopt;
            entry.updatedWall = wall->get<std::uint64_t>();
        }
        memory.entries.emplace(network, entry);
    }
    return memory;
}

}  // namespace velmor::away
