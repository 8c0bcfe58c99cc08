#pragma once
// The host's side of the rendezvous service: which regions there are and how their names are formed,
// the service interface the rest of the reach code talks to, and its HTTPS implementation. Registration
// sends the day's per-device secrets with a keepalive key and gets back a handle; failures are values.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/reach/https_client.hpp"
#include "kit/reach/reach_status.hpp"

namespace velmor::reach {

// Where the service lives; a deployment setting. No domain means there is no rendezvous service.
struct VoruServiceSettings {
    std::string domain;
    // Host names of a region's addresses A and B: "{label}" and "{domain}" are replaced.
    std::string hostARule = "{label}-a.{domain}";
    std::string hostBRule = "{label}-b.{domain}";
    std::vector<std::string> regionLabels = {"eu1"};
    std::uint16_t httpsPort = 443;
    std::uint16_t udpPort = 443;

    bool hasService() const noexcept { return !domain.empty() && !regionLabels.empty(); }
    std::string hostA(std::string_view label) const;
    std::string hostB(std::string_view label) const;
};

struct VoruServiceRegion {
    std::string label;
    std::uint16_t port = 443;  // UDP: keepalives and reflection
    std::string host;          // address A: HTTPS and keepalives
    std::string hostB;         // address B: reflection
    std::uint16_t httpsPort = 443;

    // "https://" + host + "/v1/register" (the port only when not 443); nothing when host is not a name.
    std::optional<std::string> registerURL() const;
    std::optional<std::string> pairingURL() const;

    // The regions of the settings, in their order; none without a service.
    static std::vector<VoruServiceRegion> all(const VoruServiceSettings& settings);

    friend bool operator==(const VoruServiceRegion& a, const VoruServiceRegion& b) noexcept {
        return a.label == b.label && a.port == b.port;
    }
};

struct VoruAddresses {
    protocol::ReachEndpoint a;
    protocol::ReachEndpoint b;
    friend bool operator==(const VoruAddresses&, const VoruAddresses&) = default;
};

struct VoruHandle {
    std::vector<std::uint8_t> handle;  // 16 bytes
    std::uint64_t expiresAt = 0;       // Unix seconds
    friend bool operator==(const VoruHandle&, const VoruHandle&) = default;
};

struct VoruReply {
    std::variant<VoruHandle, VoruFailure> result;
    std::optional<std::uint64_t> serverMillis;  // the reply's "Date", Unix milliseconds

    const VoruHandle* handle() const noexcept { return std::get_if<VoruHandle>(&result); }
    std::optional<VoruFailure> failure() const noexcept {
        if (const auto* f = std::get_if<VoruFailure>(&result)) return *f;
        return std::nullopt;
    }
    friend bool operator==(const VoruReply&, const VoruReply&) = default;
};

class VoruService {
  public:
    virtual ~VoruService() = default;
    // Both addresses of the region on its UDP port, or nothing when either name does not resolve.
    virtual asio::awaitable<std::optional<VoruAddresses>> resolve(VoruServiceRegion region) = 0;
    virtual asio::awaitable<VoruReply> registerDay(VoruServiceRegion region, std::uint32_t day,
                                                   std::vector<std::vector<std::uint8_t>> secrets,
                                                   std::vector<std::uint8_t> keepaliveKey) = 0;
    virtual asio::awaitable<VoruReply> registerPairing(VoruServiceRegion region,
                                                       protocol::TypedPairingKeys keys,
                                                       std::vector<std::uint8_t> keepaliveKey) = 0;
};

class VoruHTTPS final : public VoruService {
  public:
    static constexpr std::string_view userAgent = "Velmor";
    // Sent with every request: the user agent and an empty language.
    static std::vector<HTTPHeader> headers();

    // The IPv4 addresses of a name, in the resolver's order (4 bytes each). Blocking; run on the pool.
    using Resolver = std::function<std::vector<std::vector<std::uint8_t>>(const std::string& name)>;
    // getaddrinfo with IPv4 and datagram hints.
    static std::vector<std::vector<std::uint8_t>> systemResolve(const std::string& name);

    // `transport` gives the CA file and name overrides; its headers are replaced by headers(), and its
    // time-outs are 15 s idle and 20 s in all unless set shorter.
    explicit VoruHTTPS(HTTPSClient::Options transport = {}, Resolver resolver = systemResolve);

    asio::awaitable<std::optional<VoruAddresses>> resolve(VoruServiceRegion region) override;
    asio::awaitable<VoruReply> registerDay(VoruServiceRegion region, std::uint32_t day,
                                           std::vector<std::vector<std::uint8_t>> secrets,
                                           std::vector<std::uint8_t> keepaliveKey) override;
    asio::awaitable<VoruReply> registerPairing(VoruServiceRegion region, protocol::TypedPairingKeys keys,
                                               std::vector<std::uint8_t> keepaliveKey) override;

    // {"day":…,"keepaliveKey":…,"v":1,"voruSecrets":[…]}, compact with sorted keys; nothing unless there
    // are 1 to 32 distinct secrets of 32 bytes and a 32-byte key.
    static std::optional<std::string> body(std::uint32_t day,
                                           std::span<const std::vector<std::uint8_t>> secrets,
                                           std::span<const std::uint8_t> keepaliveKey);
    // The service's answer to a registration from its status and body.
    static std::variant<VoruHandle, VoruFailure> parse(long status, std::string_view body);
    // An HTTP date ("Thu, 01 Jan 2026 00:00:00 GMT") in Unix milliseconds; nothing when it does not read
    // in exactly that form or is not after 1970.
    static std::optional<std::uint64_t> httpDateMillis(std::string_view text);

  private:
    asio::awaitable<VoruReply> post(std::string body, std::string url);

    HTTPSClient client_;
    Resolver resolver_;
};

}  // namespace velmor::reach
