#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/protocol_error.hpp"

// Helpers every wire test of this folder shares.
namespace velmor::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a byte range (an array, a span) as a vector, to compare.
template <class Range>
Bytes toVector(const Range& r) {
    return Bytes(std::begin(r), std::end(r));
}

// Bytes from hex pairs; anything that is not a hex digit is skipped: "01 00 0A", "0A0B".
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The raw bytes of a textual IPv4 or IPv6 address.
inline Bytes ip(const std::string& text) {
    Bytes out(16);
    if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
        out.resize(4);
        return out;
    }
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
    return out;
}

// The ProtocolError thrown by `f`; a failed expectation when none is.
inline ProtocolError errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProtocolError& e) {
        return e;
    }
    ADD_FAILURE() << "no ProtocolError thrown";
    return ProtocolError::truncated();
}

// `action` throws exactly `expected`; `label` names the case in a failure.
inline void expectError(const std::function<void()>& action, const ProtocolError& expected,
                        const std::string& label) {
    try {
        action();
        ADD_FAILURE() << label << ": no error";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error, expected) << label << ": got " << error.what();
    }
}

}  // namespace velmor::protocol::testing
