#pragma once
// A stand-in for the rendezvous service, run inside a test: HTTPS registration ("/v1/register",
// "/v1/pairing", "/v1/knock") on address A's name, and the UDP keepalive exchange (challenge, then
// acknowledgement) at addresses A and B, and the relay of device knocks (UDP at A, or "/v1/knock") to
// the keepalive source of the registration they name, with the host's reply routed back. Switches make it
// answer with errors, skew its "Date" or drop kinds of datagrams; it logs everything it saw. Its certificate
// is signed by a CA made for the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"

namespace httplib {
class SSLServer;
}

namespace velmor::testing {

// A certificate authority made for one test with the openssl program, and a server certificate it signed
// for the given DNS names. Files live in `folder`.
struct TestCertificates {
    std::filesystem::path caFile;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    // Throws std::runtime_error when openssl fails.
    static TestCertificates make(const std::filesystem::path& folder, const std::vector<std::string>& names);
};

class VoruStandIn {
  public:
    struct Options {
        std::string hostA = "a.voru.test";  // HTTPS and keepalives
        std::string hostB = "b.voru.test";  // reflection only
        std::string addressA = "127.0.0.2";
        std::string addressB = "127.0.0.3";
        std::uint16_t udpPort = 0;    // both addresses; 0 picks a free one
        std::uint16_t httpsPort = 0;  // on addressA; 0 picks a free one
        std::uint64_t leaseSeconds = 2 * 86'400;
        std::chrono::milliseconds knockReplyWait{2'000};  // how long "/v1/knock" waits for the host
        std::filesystem::path folder;                     // certificates; a fresh temporary folder when empty
    };

    struct Canned {
        int status = 200;
        std::string body;
    };
    static Canned rateLimited() { return {429, R"({"error":"rate_limited"})"}; }
    static Canned overCapacity() { return {503, R"({"error":"over_capacity"})"}; }
    static Canned badRequest() { return {400, R"({"error":"bad_request"})"}; }

    struct Request {
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        int status = 0;  // what the stand-in answered
    };
    struct Registration {
        std::vector<std::uint8_t> handle;
        std::vector<std::uint8_t> key;
        std::uint32_t day = 0;
        std::vector<std::vector<std::uint8_t>> secrets;  // empty for a pairing registration
        bool pairing = false;
        std::vector<std::uint8_t> lookupSecret;  // a pairing registration's
        std::optional<protocol::ReachEndpoint> source;  // where its keepalives came from
    };
    enum class Kind : std::uint8_t { keepalive, challenge, ack, knock, knockReply, other };
    struct Datagram {
        bool toB = false;      // received at B (else A)
        bool received = true;  // false: sent by the stand-in
        Kind kind = Kind::other;
        protocol::ReachEndpoint peer;
        std::vector<std::uint8_t> bytes;
        std::uint64_t counter = 0;  // of a keepalive, challenge or acknowledgement
        bool zeroCookie = false;    // a keepalive answering nothing
    };

    VoruStandIn();
    explicit VoruStandIn(Options options);
    ~VoruStandIn();
    VoruStandIn(const VoruStandIn&) = delete;
    VoruStandIn& operator=(const VoruStandIn&) = delete;

    const Options& options() const noexcept { return options_; }
    std::string caFile() const { return certificates_.caFile.string(); }
    std::uint16_t httpsPort() const noexcept { return httpsPort_; }
    std::uint16_t udpPort() const noexcept { return udpPort_; }
    protocol::ReachEndpoint endpointA() const;
    protocol::ReachEndpoint endpointB() const;
    // libcurl's connect-to form sending address A's name on port 443 to the HTTPS listener.
    std::vector<std::string> curlConnectTo() const;
    std::string registerURL() const;

    // Every HTTPS request is answered with this until cleared.
    void answerWith(std::optional<Canned> canned);
    // The next `count` HTTPS requests only.
    void answerNext(Canned canned, int count = 1);
    // Added to the stand-in's clock in its "Date" header; a text replaces the header's value.
    void skewDate(std::chrono::milliseconds offset);
    void dateText(std::optional<std::string> text);
    // The held flag of acknowledgements.
    void setHeld(bool held);
    // Datagrams of these kinds are not sent.
    void drop(Kind kind, bool dropped);

    std::vector<Request> requests() const;
    std::vector<Registration> registrations() const;
    std::vector<Datagram> datagrams() const;
    // Waits until `ready` holds for the log (checked on every change), at most `limit`.
    bool waitFor(const std::function<bool(const VoruStandIn&)>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void serveUDP();
    void handleDatagram(bool toB, const protocol::ReachEndpoint& from, std::vector<std::uint8_t> bytes);
    void sendFrom(bool fromB, const protocol::ReachEndpoint& to, std::span<const std::uint8_t> bytes,
                  Kind kind, std::uint64_t counter);
    void changed() const;
    // The registration's keepalive source a knock names, when its route tag is right. Under mutex_.
    std::optional<protocol::ReachEndpoint> knockTarget(std::span<const std::uint8_t> knock) const;
    struct PendingKnock {
        std::vector<std::uint8_t> voruID;                // 16 bytes
        std::vector<std::uint8_t> nonce;                 // 12 bytes
        std::optional<protocol::ReachEndpoint> device;   // a UDP knock's sender
        std::optional<std::vector<std::uint8_t>> reply;  // an HTTPS knock's answer, once here
    };

    Options options_;
    std::filesystem::path madeFolder_;
    TestCertificates certificates_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::thread httpsThread_;
    std::thread udpThread_;
    int socketA_ = -1;
    int socketB_ = -1;
    int wake_ = -1;
    std::uint16_t httpsPort_ = 0;
    std::uint16_t udpPort_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Canned> canned_;
    std::optional<Canned> cannedNext_;
    int cannedNextCount_ = 0;
    std::chrono::milliseconds dateOffset_{0};
    std::optional<std::string> dateText_;
    bool held_ = true;
    std::set<Kind> dropped_;
    std::vector<Request> requests_;
    std::vector<Registration> registrations_;
    std::vector<Datagram> datagrams_;
    std::vector<std::shared_ptr<PendingKnock>> pendingKnocks_;
};

}  // namespace velmor::testing
