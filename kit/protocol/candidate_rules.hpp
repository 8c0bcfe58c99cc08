#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmor::protocol {

// The list rules that knocks, replies and their pairing forms share, over any candidate type with an
// `endpoint` (and, for replies, an `origin` with the cases ipv6, routerMapping and lan).

// Whether no two candidates name the same endpoint.
template <class Candidate>
bool endpointsAreDistinct(const std::vector<Candidate>& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (candidates[i].endpoint == candidates[j].endpoint) return false;
        }
    }
    return true;
}

// A Mac's reply list: at most `maxCount` candidates, at most `maxPerOrigin` each of ipv6 and lan,
// router-mapping candidates only when a mapping was granted, and distinct endpoints.
template <class Candidate>
bool replyCandidatesFit(const std::vector<Candidate>& candidates, bool mappingGranted, std::size_t maxCount,
                        std::size_t maxPerOrigin) {
    using Origin = decltype(Candidate::origin);
    const auto count = [&](Origin origin) {
        return static_cast<std::size_t>(
            std::ranges::count_if(candidates, [&](const Candidate& c) { return c.origin == origin; }));
    };
    return candidates.size() <= maxCount && count(Origin::ipv6) <= maxPerOrigin &&
           count(Origin::lan) <= maxPerOrigin && (mappingGranted || count(Origin::routerMapping) == 0) &&
           endpointsAreDistinct(candidates);
}

}  // namespace velmor::protocol
