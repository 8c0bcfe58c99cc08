#pragma once
// A counter per case of a small drop enum (cases numbered 0..N-1 in declaration order). The enum supplies
// name(E) for the tables that counters and the control status print.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::reach {

template <class E, std::size_t N>
class DropTable {
public:
    static constexpr std::size_t size = N;

    void add(E drop) noexcept { ++counts_[static_cast<std::size_t>(drop)]; }
    std::uint64_t operator[](E drop) const noexcept { return counts_[static_cast<std::size_t>(drop)]; }
    std::uint64_t total() const noexcept {
        std::uint64_t sum = 0;
        for (auto c : counts_) sum += c;
        return sum;
    }
    // The counted cases, in declaration order, with their names.
    std::vector<std::pair<std::string_view, std::uint64_t>> entries() const {
        std::vector<std::pair<std::string_view, std::uint64_t>> out;
        for (std::size_t i = 0; i < N; ++i) {
            if (counts_[i] != 0) out.emplace_back(name(static_cast<E>(i)), counts_[i]);
        }
        return out;
    }
    friend bool operator==(const DropTable&, const DropTable&) = default;

private:
    std::array<std::uint64_t, N> counts_{};
};

// Hash of a fixed-size byte array whose bytes are already uniform or short (identifiers, nonces).
struct ByteArrayHash {
    template <std::size_t M>
    std::size_t operator()(const std::array<std::uint8_t, M>& bytes) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (auto b : bytes) h = (h ^ b) * 0x100000001b3ULL;
        return static_cast<std::size_t>(h);
    }
};

}  // namespace velmor::reach
