/*
 * Reads the unencrypted front of a datagram, decides whether its version can be served, and issues
 * and checks Retry tokens. For an Initial without a token, mayRetry() charges the budgets and
 * retryFor() then builds the packet; when the client returns with the token, verify() recovers its
 * first destination ID from it. The budgets are plain members without a lock, and times are passed
 * in, so calls on one gate have to be serialised and use one clock.
 */
#include "kit/transport/quic/quic_datagram_gate.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace velmor::transport::quic {

using asio::ip::udp;

namespace {

constexpr std::size_t kMaxCid = 20;

ngtcp2_cid cidOf(std::span<const std::uint8_t> bytes) {
    ngtcp2_cid cid{};
    // The library's ID array holds 20 bytes, so anything longer is cut to fit instead of
    // overrunning it.
    cid.datalen = std::min(bytes.size(), kMaxCid);
    std::memcpy(cid.data, bytes.data(), cid.datalen);
    return cid;
}

// An IPv4 address, or the /64 prefix of an IPv6 one.
std::string sourceKey(const udp::endpoint& remote) {
    const auto address = remote.address();
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return std::string(b.begin(), b.end());
    }
    const auto b = address.to_v6().to_bytes();
    return std::string(b.begin(), b.begin() + 8);
}

ngtcp2_tstamp stamp(std::chrono::nanoseconds now) { return static_cast<ngtcp2_tstamp>(now.count()); }

}  // namespace

std::optional<QuicDatagramHeader> readQuicHeader(std::span<const std::uint8_t> d, std::size_t shortDcidLength) {
    if (d.empty()) return std::nullopt;
    QuicDatagramHeader h;
    // A clear top bit marks a short header. It carries no ID length, so the caller must pass the
    // length it gives its own IDs.
    if ((d[0] & 0x80) == 0) {
        if (d.size() < 1 + shortDcidLength) return std::nullopt;
        h.dcid = d.subspan(1, shortDcidLength);
        return h;
    }
    h.longHeader = true;
    // One flag byte, four of version and two length bytes: 7 is the size with both IDs empty.
    if (d.size() < 7) return std::nullopt;
    h.version = (std::uint32_t{d[1]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 8) | d[4];
    // Version 1 caps connection IDs at 20 bytes; the invariant header of any other version allows 255.
    const std::size_t maxCid = h.version == kQuicVersion1 ? kMaxCid : 255;
    std::size_t at = 5;
    const std::size_t dcidLen = d[at++];
    // The extra byte is the source ID's length. With an 8-byte destination ID, `at` is 6 and at
    // least 15 bytes are needed.
    if (dcidLen > maxCid || d.size() < at + dcidLen + 1) return std::nullopt;
    h.dcid = d.subspan(at, dcidLen);
    at += dcidLen;
    const std::size_t scidLen = d[at++];
    if (scidLen > maxCid || d.size() < at + scidLen) return std::nullopt;
    h.scid = d.subspan(at, scidLen);
    return h;
}

QuicVersionVerdict checkVersion(const QuicDatagramHeader& header, std::size_t datagramSize) {
    if (!header.longHeader || header.version == kQuicVersion1) return QuicVersionVerdict::proceed;
    // Version 0 is itself a Version Negotiation packet, which is never answered with another.
    if (header.version == 0 || datagramSize < kQuicMinInitialSize) return QuicVersionVerdict::drop;
    return QuicVersionVerdict::negotiateVersion;
}

std::vector<std::uint8_t> versionNegotiationFor(const QuicDatagramHeader& header, std::uint8_t random) {
    // Seven fixed bytes, both IDs and four for the single version offered: two 8-byte IDs give 27.
    // Even two 255-byte IDs give 521, less than the 1,200 bytes checkVersion() asks for before it
    // has this sent.
    std::vector<std::uint8_t> out(7 + header.dcid.size() + header.scid.size() + 4);
    const std::uint32_t offered[] = {kQuicVersion1};
    // The IDs change places: the client's source ID becomes the destination of the answer.
    const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), random, header.scid.data(),
                                                        header.scid.size(), header.dcid.data(), header.dcid.size(),
                                                        offered, 1);
    if (n <= 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

QuicRetryGate::QuicRetryGate(QuicRetryLimits limits) : limits_(limits) {
    if (gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()) != 0) std::abort();
}

// Long header (7), both connection IDs at their longest, the token and the integrity tag.
const std::size_t QuicRetryGate::maxRetrySize = 7 + 2 * kMaxCid + NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN + 16;

// Every check has to pass before the bytes are charged. A datagram refused for lack of byte credit
// spends neither a source's budget nor a shared token, and the shared bucket is touched only when
// the source's own budget gives nothing.
bool QuicRetryGate::mayRetry(const udp::endpoint& remote, std::size_t receivedBytes, Nanoseconds now) {
    if (!windowStart_ || now - *windowStart_ >= limits_.window) {
        windowStart_ = now;
        sources_.clear();
    }
    // Credit for a few Retries at most, so that quiet bytes are not banked for a later burst.
    const double charge = static_cast<double>(maxRetrySize);
    // At the default 0.5, a 1,200-byte Initial adds 600 bytes of credit, and the balance stops at
    // eight Retries' worth.
    byteCredit_ = std::min(byteCredit_ + limits_.maxAmplification * static_cast<double>(receivedBytes), 8 * charge);
    if (byteCredit_ < charge) return false;
    if (!takeOwn(remote) && !takeShared(now)) return false;
    byteCredit_ -= charge;
    return true;
}

// With the defaults, a /64 has 32 Retries of its own, then 32 for each of up to 64 addresses
// inside it: at most 2,080 in a window before it depends on the shared bucket. An IPv4 source has
// just its 32.
bool QuicRetryGate::takeOwn(const udp::endpoint& remote) {
    const auto key = sourceKey(remote);
    auto it = sources_.find(key);
    if (it == sources_.end()) {
        if (sources_.size() >= limits_.maxTrackedSources) return false;
        it = sources_.emplace(key, Source{}).first;
    }
    if (it->second.used < limits_.perSource) {
        ++it->second.used;
        return true;
    }
    if (!remote.address().is_v6()) return false;
    // A spent /64: the address on its own.
    const auto b = remote.address().to_v6().to_bytes();
    std::string address(b.begin(), b.end());
    auto own = sources_.find(address);
    if (own == sources_.end()) {
        if (it->second.addresses >= limits_.addressesPerBusyPrefix || sources_.size() >= limits_.maxTrackedSources) {
            return false;
        }
        ++it->second.addresses;
        own = sources_.emplace(std::move(address), Source{}).first;
    }
    if (own->second.used >= limits_.perSource) return false;
    ++own->second.used;
    return true;
}

// A token bucket that starts full. At 50,000 a second, 1 ms adds 50 tokens, and an empty bucket is
// full again at 500 after 10 ms.
bool QuicRetryGate::takeShared(Nanoseconds now) {
    const double burst = limits_.sharedBurst;
    if (!sharedAt_) {
        sharedTokens_ = burst;
    } else if (now > *sharedAt_) {
        const double seconds = std::chrono::duration<double>(now - *sharedAt_).count();
        sharedTokens_ = std::min(burst, sharedTokens_ + seconds * limits_.sharedPerSecond);
    }
    // A time earlier than the last one leaves the mark alone, so the same interval is not credited
    // twice.
    if (!sharedAt_ || now > *sharedAt_) sharedAt_ = now;
    if (sharedTokens_ < 1) return false;
    sharedTokens_ -= 1;
    return true;
}

std::optional<std::vector<std::uint8_t>> QuicRetryGate::retryFor(const udp::endpoint& remote,
                                                                 std::span<const std::uint8_t> clientDcid,
                                                                 std::span<const std::uint8_t> clientScid,
                                                                 std::size_t newCidLength, Nanoseconds now) {
    // The client must use this new ID as its next destination. It is sealed into the token, so
    // verify() succeeds only when given the destination ID of that next Initial.
    ngtcp2_cid retryScid{};
    retryScid.datalen = std::min(newCidLength, kMaxCid);
    if (gnutls_rnd(GNUTLS_RND_NONCE, retryScid.data, retryScid.datalen) != 0) return std::nullopt;
    const ngtcp2_cid odcid = cidOf(clientDcid);
    const ngtcp2_cid dcid = cidOf(clientScid);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto tokenLen = ngtcp2_crypto_generate_retry_token(
        token.data(), key_.data(), key_.size(), kQuicVersion1, reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
        static_cast<ngtcp2_socklen>(remote.size()), &retryScid, &odcid, stamp(now));
    if (tokenLen < 0) return std::nullopt;
    std::vector<std::uint8_t> out(256);
    const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), kQuicVersion1, &dcid, &retryScid, &odcid,
                                             token.data(), static_cast<std::size_t>(tokenLen));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool QuicRetryGate::isRetryToken(std::span<const std::uint8_t> token) {
    return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<std::vector<std::uint8_t>> QuicRetryGate::verify(std::span<const std::uint8_t> token,
                                                               const udp::endpoint& remote,
                                                               std::span<const std::uint8_t> dcid,
                                                               Nanoseconds now) const {
    // Changes no budget. Besides the seal, the token has to match the sender's address and the
    // connection ID and be no older than tokenLifetime, 5 seconds.
    if (!isRetryToken(token)) return std::nullopt;
    ngtcp2_cid odcid{};
    const ngtcp2_cid cid = cidOf(dcid);
    if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), key_.data(), key_.size(), kQuicVersion1,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                                         static_cast<ngtcp2_socklen>(remote.size()), &cid,
                                         static_cast<ngtcp2_duration>(tokenLifetime.count()), stamp(now)) != 0) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(odcid.data, odcid.data + odcid.datalen);
}

}  // namespace velmor::transport::quic
