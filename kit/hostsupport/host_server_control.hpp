#pragma once
// The host server's answers to velmorctl: a pairing link, the status and the removal of a paired device,
// made from the host server's own state. The host program wraps it in its own service, which adds what
// only the program knows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/hostsupport/host_control.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/host_server.hpp"

namespace velmor::hostsupport {

class HostServerControl final : public HostControlService {
  public:
    explicit HostServerControl(std::shared_ptr<transport::wiring::HostServer> server) : server_(std::move(server)) {}

    asio::awaitable<HostControlPairResult> controlPair() override;
    // The pair answer together with the serial of the link token it made (none on failure).
    struct MadePairing {
        HostControlPairResult result;
        std::optional<std::uint64_t> serial;
    };
    asio::awaitable<MadePairing> controlPairMade();
    asio::awaitable<HostControlStatus> controlStatus() override;
    asio::awaitable<HostControlUnpairResult> controlUnpair(std::string device) override;

    // A paired device as the answers show it.
    static HostControlDevice describe(const transport::PairedDevice& device);

    // Which of the devices the owner's text names, in the given order: the one whose identifier it is
    // (any letter case); else, for 4 or more characters, those whose identifier begins with it together
    // with those whose name equals it; else those whose name equals it. Names compare lower-cased by the
    // Unicode default rules; nothing is trimmed.
    static std::vector<transport::PairedDevice> matches(std::string_view query,
                                                        const std::vector<transport::PairedDevice>& devices);

  private:
    std::shared_ptr<transport::wiring::HostServer> server_;
};

}  // namespace velmor::hostsupport
