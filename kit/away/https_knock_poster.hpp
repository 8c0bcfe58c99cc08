#pragma once
// Carries a sealed knock to a region of the rendezvous service over HTTPS ("POST /v1/knock" on the
// region's address-A name); the service passes it on to the host and answers with the host's sealed reply
// when one came. The poster moves opaque bytes and says what came back; it keeps no state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/away/remote_types.hpp"
#include "kit/reach/https_client.hpp"
#include "kit/reach/voru_service.hpp"

namespace velmor::away {

class HTTPSKnockPoster : public KnockPoster {
public:
    static constexpr std::chrono::seconds timeout{6};
    // Where a region's knocks go; nothing for a region without a URL.
    using URLFor = std::function<std::optional<std::string>(const std::string& label)>;

    // `transport` gives the certificate authorities and name overrides; its time-outs become 6 s and its
    // headers an empty "User-Agent" and "Accept-Language".
    explicit HTTPSKnockPoster(URLFor url, reach::HTTPSClient::Options transport = {});

    // Never throws: anything but 200 with a body (reply) or 204 (noReply) is failed.
    asio::awaitable<KnockPostResult> post(Bytes knock, std::string region) override;

    // "https://" + the region's address-A name (+ ":port" unless 443) + "/v1/knock" for a valid label of
    // a configured service; nothing otherwise.
    static std::optional<std::string> knockURL(std::string_view label, const reach::VoruServiceSettings& settings);
    // 1 to 40 bytes of a-z, 0-9 and "-", neither beginning nor ending with "-".
    static bool isLabel(std::string_view label) noexcept;
    static reach::HTTPSRequest request(const Bytes& knock, std::string url);

private:
    URLFor url_;
    reach::HTTPSClient client_;
};

}  // namespace velmor::away
