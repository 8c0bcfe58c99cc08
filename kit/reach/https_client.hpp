#pragma once
// One HTTPS exchange at a time per call, over libcurl on a small pool of worker threads of its own (a
// request may block for its whole time-out, so it never holds up the shared blocking pool). The awaiting
// coroutine resumes on its own executor. Certificate checks are always on; only HTTPS is spoken, no
// redirect is followed and no cookie is kept. Cancelling the awaiting coroutine aborts the transfer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace velmor::support {
class BlockingPool;
}

namespace velmor::reach {

struct HTTPHeader {
    std::string name;
    std::string value;  // an empty value is sent as a header present with nothing in it
    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

struct HTTPSRequest {
    std::string method = "GET";
    std::string url;  // https only
    std::vector<HTTPHeader> headers;
    std::string body;
};

// Why an exchange gave no HTTP response.
enum class HTTPSFailure : std::uint8_t {
    cancelled,      // the caller was cancelled before or during the exchange
    timedOut,       // connect or idle time-out, or the whole exchange took too long
    cannotResolve,  // the host name did not resolve
    cannotConnect,  // no connection could be made
    tls,            // handshake failed or the server's certificate was refused
    badURL,         // not an https URL
    tooLarge,       // the response body passed the client's limit
    transport,      // any other failure on the way
};
std::string_view name(HTTPSFailure failure) noexcept;

struct HTTPSResponse {
    std::optional<HTTPSFailure> failure;  // absent when an HTTP response arrived (any status)
    long status = 0;
    std::vector<HTTPHeader> headers;  // of the final response, in arrival order
    std::string body;

    bool answered() const noexcept { return !failure.has_value(); }
    // The first header of that name (compared without case), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

class HTTPSClient {
  public:
    struct Options {
        // Certificate authorities to trust instead of the system's store (a PEM file).
        std::optional<std::string> caFile;
        // Connecting, and any stretch with no bytes moving, may take this long.
        std::chrono::milliseconds idleTimeout{15'000};
        // The whole exchange may take this long.
        std::chrono::milliseconds totalTimeout{20'000};
        // Fixed answers for host names ("host:port:address", libcurl's resolve form), looked at before DNS.
        std::vector<std::string> resolve;
        // Connections to a host and port go elsewhere, the name still checked on the certificate
        // ("host:port:connect-to-host:connect-to-port", libcurl's connect-to form).
        std::vector<std::string> connectTo;
        // Whether the proxy variables of the environment (https_proxy, no_proxy...) apply.
        bool useProxyEnvironment = true;
        // Responses with a longer body fail as tooLarge.
        std::size_t maxBody = 1 << 20;
        // Sent with every request, after the request's own headers.
        std::vector<HTTPHeader> headers;
    };

    HTTPSClient();
    explicit HTTPSClient(Options options);

    const Options& options() const noexcept { return options_; }

    // Performs the exchange on the worker pool. Never throws for a failed exchange: the failure is in the
    // response.
    asio::awaitable<HTTPSResponse> send(HTTPSRequest request) const;

    // The worker threads every client uses. Tests wait on it being idle before ending their io_context.
    static constexpr std::size_t poolThreads = 4;
    static support::BlockingPool& pool();

  private:
    Options options_;
};

}  // namespace velmor::reach
