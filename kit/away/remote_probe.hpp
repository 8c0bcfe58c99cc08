#pragma once
// Can this host be reached from here, right now, by away dialing? The probe runs a real dial but stops it
// where the device-side connection would start its session: its gate refuses every connect (so nothing
// is paired and no session message is sent) and cancels the dial the first time QUIC got through.

#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/away/remote_types.hpp"
#include "kit/wiring/client_connection.hpp"

namespace velmor::away {

class ProbeGate : public transport::wiring::ConnectGate {
public:
    // Marks the admission, runs the hook (outside the lock) and answers false, always.
    bool admit() override;
    void release() override {}
    // Installs the hook in place of any earlier one; runs it at once when already admitted.
    void onAdmit(std::function<void()> hook);
    bool wasAdmitted() const;

private:
    mutable std::mutex mutex_;
    bool admitted_ = false;
    std::function<void()> hook_;
};

struct RemoteProbeResult {
    enum class Kind : std::uint8_t { reached, failed };
    Kind kind = Kind::failed;
    std::optional<RemoteOutcome> outcome;  // `failed`

    static RemoteProbeResult reached() { return {Kind::reached, std::nullopt}; }
    static RemoteProbeResult failed(RemoteOutcome outcome) { return {Kind::failed, std::move(outcome)}; }
    friend bool operator==(const RemoteProbeResult&, const RemoteProbeResult&) = default;
};

struct RemoteProbe {
    using Dial = std::function<asio::awaitable<RemoteReport>(transport::wiring::ClientConnectionConfiguration)>;
    // Runs the dial with a copy of the configuration whose gate is a probe gate; the first admission
    // cancels the dial.
    static asio::awaitable<RemoteProbeResult> run(transport::wiring::ClientConnectionConfiguration configuration,
                                                  Dial dial);
};

}  // namespace velmor::away
