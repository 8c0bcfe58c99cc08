/*
 * Turns a knock and a region label into one HTTPS POST and sorts the outcome into reply, no reply
 * or failed. post asks the URL function for the address, builds the request, awaits the client and
 * reads the status. knockURL makes an address from the service settings and can serve as the base
 * of that function.
 */
#include "kit/away/https_knock_poster.hpp"

#include <algorithm>
#include <system_error>

#include "kit/support/error.hpp"

namespace velmor::away {

namespace {

reach::HTTPSClient::Options posterOptions(reach::HTTPSClient::Options options) {
    // Both limits are equal, so a slow but active exchange gets no longer than a silent one.
    options.idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(HTTPSKnockPoster::timeout);
    options.totalTimeout = options.idleTimeout;
    options.headers.clear();  // the request carries the empty "User-Agent" and "Accept-Language"
    return options;
}

}  // namespace

HTTPSKnockPoster::HTTPSKnockPoster(URLFor url, reach::HTTPSClient::Options transport)
    : url_(std::move(url)), client_(posterOptions(std::move(transport))) {}

bool HTTPSKnockPoster::isLabel(std::string_view label) noexcept {
    // The empty test must come first, since front and back are undefined on an empty view.
    if (label.empty() || label.size() > 40 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::string> HTTPSKnockPoster::knockURL(std::string_view label,
                                                      const reach::VoruServiceSettings& settings) {
    if (!isLabel(label) || settings.domain.empty()) return std::nullopt;
    std::string url = "https://" + settings.hostA(label);
    if (settings.httpsPort != 443) url += ":" + std::to_string(settings.httpsPort);
    return url + "/v1/knock";
}

reach::HTTPSRequest HTTPSKnockPoster::request(const Bytes& knock, std::string url) {
    reach::HTTPSRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/octet-stream"}, {"User-Agent", ""}, {"Accept-Language", ""}};
    request.body.assign(knock.begin(), knock.end());
    return request;
}

asio::awaitable<KnockPostResult> HTTPSKnockPoster::post(Bytes knock, std::string region) {
    std::optional<std::string> url;
    try {
        // An unset function, one that returns nothing and one that throws either caught error type
        // all end as failed, before any network use.
        url = url_ ? url_(region) : std::nullopt;
    } catch (const support::Error&) {
        url.reset();
    } catch (const std::system_error&) {
        url.reset();
    }
    if (!url) co_return KnockPostResult::failed();
    reach::HTTPSResponse response;
    try {
        auto exchange = request(knock, std::move(*url));
        response = co_await client_.send(std::move(exchange));
    } catch (const support::Error&) {
        co_return KnockPostResult::failed();
    } catch (const std::system_error&) {
        co_return KnockPostResult::failed();
    }
    if (!response.answered()) co_return KnockPostResult::failed();
    // Starting from failed covers every other status, and also a 200 with an empty body.
    KnockPostResult result = KnockPostResult::failed();
    if (response.status == 200 && !response.body.empty()) {
        result = KnockPostResult::reply(Bytes(response.body.begin(), response.body.end()));
    } else if (response.status == 204) {
        result = KnockPostResult::noReply();
    }
    // The server's date is kept whatever the status, so even a failed result can carry it.
    if (const auto date = response.header("Date")) result.date = reach::VoruHTTPS::httpDateMillis(*date);
    co_return result;
}

}  // namespace velmor::away
