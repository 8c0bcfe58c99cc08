#pragma once
// The one exchange between velmorctl and the running host: one JSON request line from the tool, one JSON
// answer line from the host, over the per-user control socket. The records, their line encoding, the protocol
// constants, the socket path rule, the socket layer's error and the service the control server asks. The
// records' JSON values are in host_control_json.hpp.

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_key_storage.hpp"
#include "kit/support/error.hpp"
#include "kit/video/sound/host_sound_status.hpp"

namespace velmor::hostsupport {

// Protocol constants and the socket path rule; no instances.
struct HostControl {
    static constexpr std::int64_t protocolVersion = 1;
    // Longest request line the server reads, the newline not counted.
    static constexpr std::size_t maxRequestBytes = 4096;
    // Longest answer line the client reads, the newline not counted.
    static constexpr std::size_t maxResponseBytes = 1'048'576;
    // Longest usable socket path in UTF-8 bytes.
    static constexpr std::size_t maxSocketPathBytes = 103;

    // The socket path both programs use: "Velmor/control/velmorctl.sock" under the data home
    // ($XDG_DATA_HOME, else ~/.local/share), else "com.dalvon.velmor/velmorctl.sock" under $XDG_RUNTIME_DIR.
    // None when neither folder is known.
    static std::optional<std::string> defaultSocketPath();
    // The first candidate shorter than 104 bytes; when none is, the first candidate (which the socket
    // layer then refuses as too long); none without a base folder.
    static std::optional<std::string> socketPath(const std::optional<std::string>& applicationSupport,
                                                 const std::optional<std::string>& userTemporary);
};

// ---- records ------------------------------------------------------------------------------------------------

struct HostControlRequest {
    // show: a second copy of the host asks the running one to show itself; answered with the status.
    enum class Command : std::uint8_t { pair, status, unpair, show };

    HostControlRequest(Command command, std::optional<std::string> device = std::nullopt)
        : command(command), device(std::move(device)) {}

    std::int64_t version = HostControl::protocolVersion;
    Command command;
    std::optional<std::string> device;  // unpair only: as the owner typed it

    friend bool operator==(const HostControlRequest&, const HostControlRequest&) = default;
};
std::string_view rawValue(HostControlRequest::Command command) noexcept;
std::optional<HostControlRequest::Command> commandFromRaw(std::string_view raw) noexcept;

struct HostControlFailure {
    enum class Code : std::uint8_t {
        badRequest,
        unsupportedVersion,
        notListening,
        noUsableAddress,
        deviceNotFound,
        ambiguousDevice,
        internalError,
    };

    HostControlFailure(Code code, std::string message) : code(code), message(std::move(message)) {}

    Code code;
    std::string message;  // a complete sentence for the owner, printed unchanged

    friend bool operator==(const HostControlFailure&, const HostControlFailure&) = default;
};
std::string_view rawValue(HostControlFailure::Code code) noexcept;
std::optional<HostControlFailure::Code> failureCodeFromRaw(std::string_view raw) noexcept;
std::ostream& operator<<(std::ostream& out, const HostControlFailure& failure);

// The answer to pair. Its link carries a pairing token: only the JSON encoding shows it.
struct HostControlPairing {
    std::string link;
    std::string hostName;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::int64_t expiresAt = 0;  // Unix seconds

    // "HostControlPairing(link: redacted, port: N)".
    std::string description() const;
    friend bool operator==(const HostControlPairing&, const HostControlPairing&) = default;
};
std::ostream& operator<<(std::ostream& out, const HostControlPairing& pairing);

struct HostControlDevice {
    std::string id;    // 32 lower-case hexadecimal digits
    std::string name;  // may be empty
    std::optional<std::int64_t> pairedAt;  // Unix seconds; none without a pairing record
    std::optional<std::string> address;    // the connected device only

    friend bool operator==(const HostControlDevice&, const HostControlDevice&) = default;
};
std::ostream& operator<<(std::ostream& out, const HostControlDevice& device);

enum class HostICloudRecordStatus : std::uint8_t { waiting, written, deleted, signedOut, unavailable };
std::string_view rawValue(HostICloudRecordStatus status) noexcept;

// Defined with the sound library, which fills it.
using video::sound::HostSoundStatus;

// The reach-from-anywhere part of the status: the public front door and its counters.
struct HostReachStatus {
    bool isOn = false;
    std::optional<std::uint16_t> port;  // none while reach is off
    bool isMapped = false;
    bool routerRefused = false;
    std::int64_t received = 0;
    std::int64_t unknownSource = 0;
    std::int64_t dropped = 0;
    std::int64_t forwardedIn = 0;
    std::int64_t admitted = 0;
    std::int64_t openLanes = 0;

    // "off", or "on, port P, <mapping>; received R, unknown sources dropped U, ..." on one line.
    std::string summary() const;
    friend bool operator==(const HostReachStatus&, const HostReachStatus&) = default;
};

struct HostControlStatus {
    std::string hostName;
    std::optional<std::uint16_t> port;  // none when the host does not listen
    std::vector<std::string> addresses;
    bool isPairingActive = false;
    std::optional<HostControlDevice> connected;
    std::vector<HostControlDevice> paired;
    // Filled by the host program's own service only.
    std::optional<HostKeyStorage> keyStorage;
    // The file the secrets are in when no keyring answered (keyStorage then says loginKeychain).
    std::optional<std::string> secretsFile;
    std::optional<HostSoundStatus> sound;
    std::optional<HostReachStatus> reach;
    std::optional<HostICloudRecordStatus> iCloudRecord;

    friend bool operator==(const HostControlStatus&, const HostControlStatus&) = default;
};

// Every answer the server writes carries exactly one of the four optional members.
struct HostControlResponse {
    std::int64_t version = HostControl::protocolVersion;
    std::optional<HostControlFailure> error;
    std::optional<HostControlPairing> pairing;
    std::optional<HostControlStatus> status;
    std::optional<HostControlDevice> unpaired;

    friend bool operator==(const HostControlResponse&, const HostControlResponse&) = default;
};

// ---- lines ------------------------------------------------------------------------------------------------
// One line's bytes (no newline) in and out. Encoding gives none for a value JSON cannot carry (text that
// is not UTF-8).
std::optional<std::string> encodeLine(const HostControlRequest& request);
std::optional<std::string> encodeLine(const HostControlResponse& response);
std::optional<HostControlRequest> decodeRequest(std::string_view line);
std::optional<HostControlResponse> decodeResponse(std::string_view line);

// ---- errors of the socket layer -----------------------------------------------------------------------------

class HostControlError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        socketFailed,
        hostNotRunning,
        alreadyRunning,
        pathTooLong,
        insecureDirectory,
        notPermitted,
        timedOut,
        invalidResponse,
    };

    explicit HostControlError(Kind kind, int systemError = 0);
    static HostControlError socketFailed(int systemError) { return HostControlError(Kind::socketFailed, systemError); }

    Kind kind() const noexcept { return kind_; }
    // socketFailed only: the errno of the call that failed.
    int systemError() const noexcept { return systemError_; }

    friend bool operator==(const HostControlError& a, const HostControlError& b) noexcept {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::socketFailed || a.systemError_ == b.systemError_);
    }

  private:
    Kind kind_;
    int systemError_;
};
std::string_view name(HostControlError::Kind kind) noexcept;

// ---- the service the control server asks ---------------------------------------------------------------------

using HostControlPairResult = std::variant<HostControlPairing, HostControlFailure>;
using HostControlUnpairResult = std::variant<HostControlDevice, HostControlFailure>;

// What the control server asks the host for. Called concurrently, from any thread's coroutine.
class HostControlService {
  public:
    virtual ~HostControlService() = default;
    virtual asio::awaitable<HostControlPairResult> controlPair() = 0;
    virtual asio::awaitable<HostControlStatus> controlStatus() = 0;
    // `device` is the request's text exactly as received, never empty.
    virtual asio::awaitable<HostControlUnpairResult> controlUnpair(std::string device) = 0;
    // A second copy of the host asks this one to come forward (its window on a desktop); the status.
    virtual asio::awaitable<HostControlStatus> controlShow() { co_return co_await controlStatus(); }
};

}  // namespace velmor::hostsupport
