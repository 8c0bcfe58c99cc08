/*
 * Turns region settings into host names and URLs, looks up a region's two IPv4 endpoints, and
 * posts registrations over HTTPS, reducing each outcome to a handle or a VoruFailure. Both kinds
 * of registration build their URL and JSON body first and give up with badRequest before sending
 * when either cannot be formed; otherwise they share post(), which sends, hands status and body to
 * parse(), and adds the server's clock from the Date header. Name lookup blocks, so resolve()
 * moves it to the blocking pool. The object holds just the HTTPS client and the resolver, so no
 * call depends on an earlier one.
 */
#include "kit/reach/voru_service.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <locale.h>
#include <algorithm>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "kit/support/blocking_pool.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/transport/pairing/pairing_registration.hpp"

namespace velmor::reach {

namespace {

constexpr std::size_t secretLength = 32;
constexpr std::size_t maxSecrets = 32;

// Fills in the label first and the domain second, so "{label}-a.{domain}" with "eu1" and
// "example.org" becomes "eu1-a.{domain}" and then "eu1-a.example.org". A token that occurs several
// times is replaced each time.
std::string replaced(std::string rule, std::string_view label, std::string_view domain) {
    for (const auto& [token, value] : {std::pair<std::string_view, std::string_view>{"{label}", label},
                                       std::pair<std::string_view, std::string_view>{"{domain}", domain}}) {
        // The search resumes behind the inserted value, so a value that contains its own token
        // cannot make the loop run forever.
        for (auto at = rule.find(token); at != std::string::npos; at = rule.find(token, at + value.size())) {
            rule.replace(at, token.size(), value);
        }
    }
    return rule;
}

// Letters, digits, hyphens and dots only, in non-empty labels: a host name that forms a URL as it stands.
bool isHostName(std::string_view host) {
    // 253 characters is the longest DNS name in text form.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
    // Starting from a dot treats the beginning of the name like the start of a label, so the check
    // below finds an empty label wherever two dots meet, as in "a..b".
    char previous = '.';
    for (const char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.') return false;
        if (c == '.' && previous == '.') return false;
        previous = c;
    }
    return true;
}

// The host is checked before it is joined in, because a character such as '/', '@' or ':' would
// change which server or path the URL names.
std::optional<std::string> urlOf(const VoruServiceRegion& region, std::string_view path) {
    if (!isHostName(region.host)) return std::nullopt;
    std::string url = "https://" + region.host;
    if (region.httpsPort != 443) url += ":" + std::to_string(region.httpsPort);
    url += path;
    return url;
}

std::optional<protocol::ReachEndpoint> firstEndpoint(const std::vector<std::vector<std::uint8_t>>& addresses,
                                                     std::uint16_t port) {
    // An address that is not 4 bytes long, or that normalizing() turns down, is passed over, so
    // one unusable entry does not hide a usable one behind it.
    for (const auto& address : addresses) {
        if (address.size() != 4) continue;
        if (auto endpoint = protocol::ReachEndpoint::normalizing(address, port)) return endpoint;
    }
    return std::nullopt;
}

VoruReply failedReply(VoruFailure failure) {
    return VoruReply{failure, std::nullopt};
}

bool isServerError(long status) {
    return status >= 500 && status <= 599;
}

}  // namespace

std::string_view name(VoruFailure failure) noexcept {
    switch (failure) {
        case VoruFailure::cannotResolve:
            return "cannotResolve";
        case VoruFailure::network:
            return "network";
        case VoruFailure::badResponse:
            return "badResponse";
        case VoruFailure::badRequest:
            return "badRequest";
        case VoruFailure::rateLimited:
            return "rateLimited";
        case VoruFailure::overCapacity:
            return "overCapacity";
        case VoruFailure::serverError:
            return "serverError";
        case VoruFailure::noKeepaliveAnswer:
            return "noKeepaliveAnswer";
        case VoruFailure::clockWrong:
            return "clockWrong";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new failure lacks a name.
    return "network";
}

std::optional<VoruFailure> voruFailureFromName(std::string_view text) noexcept {
    // Searches by way of name(), so the two directions cannot drift apart. The bound takes
    // clockWrong as the last enumerator: one added after it would not be found until the bound
    // moves.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(VoruFailure::clockWrong); ++i) {
        const auto failure = static_cast<VoruFailure>(i);
        if (name(failure) == text) return failure;
    }
    return std::nullopt;
}

std::string VoruServiceSettings::hostA(std::string_view label) const {
    return replaced(hostARule, label, domain);
}
std::string VoruServiceSettings::hostB(std::string_view label) const {
    return replaced(hostBRule, label, domain);
}

std::optional<std::string> VoruServiceRegion::registerURL() const {
    return urlOf(*this, "/v1/register");
}
std::optional<std::string> VoruServiceRegion::pairingURL() const {
    return urlOf(*this, "/v1/pairing");
}

std::vector<VoruServiceRegion> VoruServiceRegion::all(const VoruServiceSettings& settings) {
    std::vector<VoruServiceRegion> regions;
    if (!settings.hasService()) return regions;
    for (const auto& label : settings.regionLabels) {
        // Positional initialisation in the struct's member order: the UDP port comes second and
        // the HTTPS port last. Both have the same type, so swapping them would still compile.
        regions.push_back(
            {label, settings.udpPort, settings.hostA(label), settings.hostB(label), settings.httpsPort});
    }
    return regions;
}

std::vector<HTTPHeader> VoruHTTPS::headers() {
    return {{"User-Agent", std::string(userAgent)}, {"Accept-Language", ""}};
}

std::vector<std::vector<std::uint8_t>> VoruHTTPS::systemResolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::vector<std::vector<std::uint8_t>> out;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        if (at->ai_family != AF_INET || at->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &address->sin_addr, 4);
        out.push_back(std::move(bytes));
    }
    ::freeaddrinfo(found);
    return out;
}

VoruHTTPS::VoruHTTPS(HTTPSClient::Options transport, Resolver resolver)
    : client_([&] {
          // Adjusts the by-value parameter before the client is built from it. The time-outs are
          // upper limits: an idle time-out of 60 s becomes 15 s, while one of 5 s stays.
          transport.headers = headers();
          transport.idleTimeout = std::min(transport.idleTimeout, std::chrono::milliseconds(15'000));
          transport.totalTimeout = std::min(transport.totalTimeout, std::chrono::milliseconds(20'000));
          return std::move(transport);
      }()),
      resolver_(std::move(resolver)) {}

asio::awaitable<std::optional<VoruAddresses>> VoruHTTPS::resolve(VoruServiceRegion region) {
    // The job owns copies of the resolver and the region, so it touches neither this object nor
    // the coroutine's parameters while it runs on the pool. B is looked up after A succeeds, since
    // one address alone is of no use to the caller.
    auto work = [resolver = resolver_, region]() -> std::optional<VoruAddresses> {
        const auto a = firstEndpoint(resolver(region.host), region.port);
        if (!a) return std::nullopt;
        const auto b = firstEndpoint(resolver(region.hostB), region.port);
        if (!b) return std::nullopt;
        return VoruAddresses{*a, *b};
    };
    co_return co_await support::runBlocking(std::move(work));
}

asio::awaitable<VoruReply> VoruHTTPS::registerDay(VoruServiceRegion region, std::uint32_t day,
                                                  std::vector<std::vector<std::uint8_t>> secrets,
                                                  std::vector<std::uint8_t> keepaliveKey) {
    auto url = region.registerURL();
    auto text = body(day, secrets, keepaliveKey);
    if (!url || !text) co_return failedReply(VoruFailure::badRequest);
    co_return co_await post(std::move(*text), std::move(*url));
}

asio::awaitable<VoruReply> VoruHTTPS::registerPairing(VoruServiceRegion region,
                                                      protocol::TypedPairingKeys keys,
                                                      std::vector<std::uint8_t> keepaliveKey) {
    auto url = region.pairingURL();
    const auto bytes = transport::PairingRegistration::body(keys, keepaliveKey);
    if (!url || !bytes) co_return failedReply(VoruFailure::badRequest);
    co_return co_await post(std::string(bytes->begin(), bytes->end()), std::move(*url));
}

asio::awaitable<VoruReply> VoruHTTPS::post(std::string body, std::string url) {
    HTTPSRequest request{"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
    const auto response = co_await client_.send(std::move(request));
    // Without an answer there is no status to judge and no Date, so the reply carries no server
    // time.
    if (!response.answered()) co_return failedReply(VoruFailure::network);
    VoruReply reply{parse(response.status, response.body), std::nullopt};
    // Read for refusals as well as successes. A missing or unreadable Date leaves the result as it
    // is and just omits the server time, which callers must therefore treat as optional.
    if (const auto date = response.header("Date")) reply.serverMillis = httpDateMillis(*date);
    co_return reply;
}

std::optional<std::string> VoruHTTPS::body(std::uint32_t day,
                                           std::span<const std::vector<std::uint8_t>> secrets,
                                           std::span<const std::uint8_t> keepaliveKey) {
    if (secrets.empty() || secrets.size() > maxSecrets || keepaliveKey.size() != secretLength)
        return std::nullopt;
    nlohmann::json texts = nlohmann::json::array();
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        if (secrets[i].size() != secretLength) return std::nullopt;
        // Compares each secret with those before it; with at most 32 secrets that is no more than
        // 496 comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (secrets[j] == secrets[i]) return std::nullopt;
        }
        texts.push_back(transport::Base64URL::encode(secrets[i]));
    }
    // nlohmann's objects keep their members sorted by name; dump() writes no white space.
    const nlohmann::json request = {{"v", 1},
                                    {"day", day},
                                    {"voruSecrets", std::move(texts)},
                                    {"keepaliveKey", transport::Base64URL::encode(keepaliveKey)}};
    return request.dump();
}

std::variant<VoruHandle, VoruFailure> VoruHTTPS::parse(long status, std::string_view body) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // accept() checks the syntax without throwing. A body that is not JSON, such as a proxy's
    // error page, is judged by status alone: 200 gives badResponse, 503 serverError, 404
    // badRequest.
    if (!nlohmann::json::accept(body.begin(), body.end())) {
        if (status == 200) return VoruFailure::badResponse;
        return isServerError(status) ? VoruFailure::serverError : VoruFailure::badRequest;
    }
    // Success means exactly 200 with a readable handle. Any other 2xx status goes on to the
    // failure handling below, and a 200 that carries an error body is a badResponse. The expiry
    // stays in Unix seconds here, while serverMillis is in milliseconds.
    if (status == 200) {
        auto reply = transport::PairingRegistration::parseReply(bytes);
        if (!reply) return VoruFailure::badResponse;
        return VoruHandle{std::move(reply->handle), reply->expiresAt};
    }
    using Known = transport::PairingRegistration::Failure;
    // A failure named in the body outranks the status, so a 503 that says over capacity is
    // reported as overCapacity and not as serverError.
    if (const auto known = transport::PairingRegistration::parseFailure(bytes)) {
        switch (*known) {
            case Known::rateLimited:
                return VoruFailure::rateLimited;
            case Known::overCapacity:
                return VoruFailure::overCapacity;
            case Known::badRequest:
                return VoruFailure::badRequest;
        }
    }
    return isServerError(status) ? VoruFailure::serverError : VoruFailure::badRequest;
}

std::optional<std::uint64_t> VoruHTTPS::httpDateMillis(std::string_view text) {
    // Made once and kept for the life of the process. The C locale makes the English day and month
    // names parse whatever locale the process has set.
    static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", nullptr);
    if (!posix || text.size() > 64) return std::nullopt;
    // strptime_l needs a terminated string, which a string_view does not promise; the length check
    // above bounds the copy.
    const std::string copy(text);
    std::tm tm{};
    const char* end = ::strptime_l(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm, posix);
    // Text left over after "GMT" rejects the date.
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. Its error
    // value of -1 is caught by the check below, along with the epoch itself; ten seconds past the
    // epoch gives 10000.
    const std::time_t seconds = ::timegm(&tm);
    if (seconds <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) * 1000;
}

}  // namespace velmor::reach
