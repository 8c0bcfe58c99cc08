/*
 * Turns the control exchange's records into single JSON lines and back, picks the control socket's
 * path and gives the printable text of records and errors. Writing goes from a record through its
 * toJSON overload to encode, which dumps the value. Reading goes from parse to a per-record reader
 * run inside readWhole. A reader throws Unreadable at the first bad member and readWhole turns
 * that into no value, so a message is accepted whole or not at all. The enum names of this file
 * sit in tables indexed by enum value, so order there is part of the protocol. No mutable state is
 * kept between calls.
 */
#include "kit/hostsupport/host_control.hpp"
#include "kit/hostsupport/host_control_json.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <utility>

#include "kit/support/data_folder.hpp"

namespace velmor::hostsupport {

using nlohmann::json;

// ---- socket path ----------------------------------------------------------------------------------------------

std::optional<std::string> HostControl::defaultSocketPath() {
    std::optional<std::string> applicationSupport;
    // A data home that cannot be determined is not fatal: the exception is dropped, that candidate
    // stays empty and the runtime folder can still supply the path.
    try {
        applicationSupport = support::dataHome().string();
    } catch (const std::exception&) {
    }
    std::optional<std::string> userTemporary;
    if (auto runtime = support::runtimeFolder()) userTemporary = runtime->string();
    return socketPath(applicationSupport, userTemporary);
}

std::optional<std::string> HostControl::socketPath(const std::optional<std::string>& applicationSupport,
                                                   const std::optional<std::string>& userTemporary) {
    std::vector<std::string> candidates;
    if (applicationSupport) {
        // This adds 30 bytes to a data home without a trailing slash, so one of 73 bytes gives a
        // path of 103, which still fits, and one of 74 gives 104, which does not.
        candidates.push_back((std::filesystem::path(*applicationSupport) / "Velmor" / "control" / "velmorctl.sock").string());
    }
    if (userTemporary) {
        candidates.push_back((std::filesystem::path(*userTemporary) / "com.dalvon.velmor" / "velmorctl.sock").string());
    }
    if (candidates.empty()) return std::nullopt;
    // Order is preference: the data home wins whenever its path fits, and the runtime folder is
    // reached only when that path is too long or has no base. Both programs must apply the same
    // rule to meet at one socket.
    for (const auto& candidate : candidates) {
        if (candidate.size() <= maxSocketPathBytes) return candidate;
    }
    // Returning an overlong path instead of none keeps two cases apart for the caller: no base
    // folder known, and a path that is too long.
    return candidates.front();
}

// ---- raw values ---------------------------------------------------------------------------------------------

namespace {

// Entries must stand in the order of the enumerators, here and in the two tables below, because
// the enum value is the index. A new enumerator needs its name at the same position; otherwise
// later names shift on the wire or the index runs past the table.
constexpr std::array commandNames{std::string_view("pair"), std::string_view("status"), std::string_view("unpair"),
                                   std::string_view("show")};
constexpr std::array codeNames{std::string_view("badRequest"),     std::string_view("unsupportedVersion"),
                               std::string_view("notListening"),   std::string_view("noUsableAddress"),
                               std::string_view("deviceNotFound"), std::string_view("ambiguousDevice"),
                               std::string_view("internalError")};
constexpr std::array recordNames{std::string_view("waiting"), std::string_view("written"), std::string_view("deleted"),
                                 std::string_view("signedOut"), std::string_view("unavailable")};

// Finds the name by linear search and casts its position back to the enum: "unpair" is at index 2,
// which is Command::unpair. The comparison is exact, so "Unpair" gives none.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

// Indexes the table without a range check, so the value must be a declared enumerator; a number
// cast from elsewhere would have to be checked first. The two overloads below rely on the same
// rule.
std::string_view rawValue(HostControlRequest::Command command) noexcept {
    return commandNames[static_cast<std::size_t>(command)];
}
std::optional<HostControlRequest::Command> commandFromRaw(std::string_view raw) noexcept {
    return fromRaw<HostControlRequest::Command>(commandNames, raw);
}
std::string_view rawValue(HostControlFailure::Code code) noexcept { return codeNames[static_cast<std::size_t>(code)]; }
std::optional<HostControlFailure::Code> failureCodeFromRaw(std::string_view raw) noexcept {
    return fromRaw<HostControlFailure::Code>(codeNames, raw);
}
std::string_view rawValue(HostICloudRecordStatus status) noexcept { return recordNames[static_cast<std::size_t>(status)]; }

std::ostream& operator<<(std::ostream& out, const HostControlFailure& failure) {
    return out << "HostControlFailure(" << rawValue(failure.code) << ", \"" << failure.message << "\")";
}

// Names the redaction in the text itself, and operator<< goes through here, so a pairing streamed
// into a log does not reveal its link. A new member that carries the token must stay out of this
// string too.
std::string HostControlPairing::description() const {
    return "HostControlPairing(link: redacted, port: " + std::to_string(port) + ")";
}
std::ostream& operator<<(std::ostream& out, const HostControlPairing& pairing) { return out << pairing.description(); }

std::ostream& operator<<(std::ostream& out, const HostControlDevice& device) {
    out << "HostControlDevice(" << device.id << ", \"" << device.name << "\"";
    if (device.pairedAt) out << ", pairedAt " << *device.pairedAt;
    if (device.address) out << ", from " << *device.address;
    return out << ")";
}

// ---- summaries ----------------------------------------------------------------------------------------------

std::string HostReachStatus::summary() const {
    // Reach that is on but has no port yet also reads "off"; the check is what makes the
    // dereference of port below valid.
    if (!isOn || !port) return "off";
    // A held mapping takes precedence over an earlier refusal: with both flags set the text says
    // "router mapping held".
    const char* mapping = isMapped ? "router mapping held" : routerRefused ? "router refused a mapping" : "no router mapping";
    return "on, port " + std::to_string(*port) + ", " + mapping + "; received " + std::to_string(received) +
           ", unknown sources dropped " + std::to_string(unknownSource) + ", dropped in all " + std::to_string(dropped) +
           ", forwarded " + std::to_string(forwardedIn) + ", admitted " + std::to_string(admitted) + ", open lanes " +
           std::to_string(openLanes);
}

// ---- JSON writing -------------------------------------------------------------------------------------------

namespace {

// Optional members that are unset are left out rather than written as null. The readers treat both
// forms alike, so the absence survives a round trip.
json deviceJSON(const HostControlDevice& device) {
    json out = json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    if (device.pairedAt) out["pairedAt"] = *device.pairedAt;
    if (device.address) out["address"] = *device.address;
    return out;
}

}  // namespace

json toJSON(const HostControlRequest& request) {
    json out = json::object();
    out["version"] = request.version;
    out["command"] = rawValue(request.command);
    if (request.device) out["device"] = *request.device;
    return out;
}

json toJSON(const HostReachStatus& reach) {
    json out = json::object();
    out["isOn"] = reach.isOn;
    if (reach.port) out["port"] = *reach.port;
    out["isMapped"] = reach.isMapped;
    out["routerRefused"] = reach.routerRefused;
    out["received"] = reach.received;
    out["unknownSource"] = reach.unknownSource;
    out["dropped"] = reach.dropped;
    out["forwardedIn"] = reach.forwardedIn;
    out["admitted"] = reach.admitted;
    out["openLanes"] = reach.openLanes;
    return out;
}

json toJSON(const HostControlStatus& status) {
    json out = json::object();
    out["hostName"] = status.hostName;
    if (status.port) out["port"] = *status.port;
    out["addresses"] = status.addresses;
    out["isPairingActive"] = status.isPairingActive;
    if (status.connected) out["connected"] = deviceJSON(*status.connected);
    // Set to an array before the loop so that a host without paired devices writes [], since
    // readStatus refuses a status in which this key is missing or null.
    out["paired"] = json::array();
    for (const auto& device : status.paired) out["paired"].push_back(deviceJSON(device));
    if (status.keyStorage) out["keyStorage"] = rawValue(*status.keyStorage);
    if (status.secretsFile) out["secretsFile"] = *status.secretsFile;
    if (status.sound) {
        json sound = json::object();
        sound["isCapturing"] = status.sound->isCapturing;
        sound["isMacMuted"] = status.sound->isMacMuted;
        if (status.sound->hasSignal) sound["hasSignal"] = *status.sound->hasSignal;
        out["sound"] = std::move(sound);
    }
    if (status.reach) out["reach"] = toJSON(*status.reach);
    if (status.iCloudRecord) out["iCloudRecord"] = rawValue(*status.iCloudRecord);
    return out;
}

// Writes whichever members are set, without checking how many there are; filling exactly one is up
// to the code that builds the response.
json toJSON(const HostControlResponse& response) {
    json out = json::object();
    out["version"] = response.version;
    if (response.error) {
        // The nested braces become a JSON object, not an array, because each inner pair starts
        // with a string; nlohmann decides this from the shape of the list.
        out["error"] = json{{"code", rawValue(response.error->code)}, {"message", response.error->message}};
    }
    if (response.pairing) {
        const auto& p = *response.pairing;
        out["pairing"] = json{{"link", p.link},
                              {"hostName", p.hostName},
                              {"addresses", p.addresses},
                              {"port", p.port},
                              {"expiresAt", p.expiresAt}};
    }
    if (response.status) out["status"] = toJSON(*response.status);
    if (response.unpaired) out["unpaired"] = deviceJSON(*response.unpaired);
    return out;
}

// ---- JSON reading -------------------------------------------------------------------------------------------

namespace {

// Thrown inside the readers only; the public readers turn it into "no value".
struct Unreadable {};

const json& objectOf(const json& value) {
    if (!value.is_object()) throw Unreadable{};
    return value;
}

// The value of a key, or null when the key is missing.
const json* find(const json& object, const char* key) {
    const auto it = object.find(key);
    // An explicit null counts as a missing key, so {"port": null} and {} read the same. The
    // returned pointer refers into the object and is valid only as long as that object is.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
// For required members. Through find it refuses an explicit null as well as a missing key.
const json& need(const json& object, const char* key) {
    const json* value = find(object, key);
    if (value == nullptr) throw Unreadable{};
    return *value;
}

// Integers only: a number with a fraction or an exponent is parsed as a float and refused.
std::int64_t int64Of(const json& value) {
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // 5 as unsigned and -5 as signed, so both branches are needed for ordinary input.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The cast below would turn a larger value negative: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Unreadable{};
        return static_cast<std::int64_t>(u);
    }
    throw Unreadable{};
}
// Checks the range before narrowing, since a plain cast would turn 65536 into port 0. Port 0
// itself is accepted here.
std::uint16_t portOf(const json& value) {
    const auto n = int64Of(value);
    if (n < 0 || n > 65535) throw Unreadable{};
    return static_cast<std::uint16_t>(n);
}
bool boolOf(const json& value) {
    if (!value.is_boolean()) throw Unreadable{};
    return value.get<bool>();
}
std::string stringOf(const json& value) {
    if (!value.is_string()) throw Unreadable{};
    return value.get<std::string>();
}
std::vector<std::string> stringsOf(const json& value) {
    if (!value.is_array()) throw Unreadable{};
    std::vector<std::string> out;
    // One item that is not a string refuses the whole list, rather than being skipped; an empty
    // array gives an empty list.
    for (const auto& item : value) out.push_back(stringOf(item));
    return out;
}
// Only absence gives none. A value that is present but of the wrong type makes read throw, so a
// malformed optional member still refuses the whole record.
template <class T, class Read>
std::optional<T> optionalOf(const json& object, const char* key, Read read) {
    const json* value = find(object, key);
    if (value == nullptr) return std::nullopt;
    return read(*value);
}
// An unknown name is refused, not mapped to a default. A peer that sends a newly added name
// therefore has its whole message rejected by a reader without that name.
template <class E, class FromRaw>
E enumOf(const json& value, FromRaw fromRaw) {
    auto parsed = fromRaw(stringOf(value));
    if (!parsed) throw Unreadable{};
    return *parsed;
}

// Checks types only: the form of the id is not verified, and an empty name passes.
HostControlDevice readDevice(const json& value) {
    const json& o = objectOf(value);
    HostControlDevice device;
    device.id = stringOf(need(o, "id"));
    device.name = stringOf(need(o, "name"));
    device.pairedAt = optionalOf<std::int64_t>(o, "pairedAt", int64Of);
    device.address = optionalOf<std::string>(o, "address", stringOf);
    return device;
}

HostReachStatus readReach(const json& value) {
    const json& o = objectOf(value);
    HostReachStatus reach;
    reach.isOn = boolOf(need(o, "isOn"));
    reach.port = optionalOf<std::uint16_t>(o, "port", portOf);
    reach.isMapped = boolOf(need(o, "isMapped"));
    reach.routerRefused = boolOf(need(o, "routerRefused"));
    // The counters are required even when reach is off, matching toJSON, which writes them
    // unconditionally. Their sign is not checked.
    reach.received = int64Of(need(o, "received"));
    reach.unknownSource = int64Of(need(o, "unknownSource"));
    reach.dropped = int64Of(need(o, "dropped"));
    reach.forwardedIn = int64Of(need(o, "forwardedIn"));
    reach.admitted = int64Of(need(o, "admitted"));
    reach.openLanes = int64Of(need(o, "openLanes"));
    return reach;
}

HostSoundStatus readSound(const json& value) {
    const json& o = objectOf(value);
    HostSoundStatus sound;
    sound.isCapturing = boolOf(need(o, "isCapturing"));
    sound.isMacMuted = boolOf(need(o, "isMacMuted"));
    sound.hasSignal = optionalOf<bool>(o, "hasSignal", boolOf);
    return sound;
}

HostControlStatus readStatus(const json& value) {
    const json& o = objectOf(value);
    HostControlStatus status;
    status.hostName = stringOf(need(o, "hostName"));
    status.port = optionalOf<std::uint16_t>(o, "port", portOf);
    status.addresses = stringsOf(need(o, "addresses"));
    status.isPairingActive = boolOf(need(o, "isPairingActive"));
    status.connected = optionalOf<HostControlDevice>(o, "connected", readDevice);
    const json& paired = need(o, "paired");
    if (!paired.is_array()) throw Unreadable{};
    for (const auto& device : paired) status.paired.push_back(readDevice(device));
    // The lambda adapts enumOf to the one-argument reader that optionalOf expects, with the name
    // lookup supplied by the key storage's own function.
    status.keyStorage = optionalOf<HostKeyStorage>(o, "keyStorage", [](const json& v) {
        return enumOf<HostKeyStorage>(v, hostKeyStorageFromRaw);
    });
    status.secretsFile = optionalOf<std::string>(o, "secretsFile", stringOf);
    status.sound = optionalOf<HostSoundStatus>(o, "sound", readSound);
    status.reach = optionalOf<HostReachStatus>(o, "reach", readReach);
    status.iCloudRecord = optionalOf<HostICloudRecordStatus>(o, "iCloudRecord", [](const json& v) {
        // Looks names up in the same table that rawValue writes from, so the two directions cannot
        // drift apart.
        return enumOf<HostICloudRecordStatus>(
            v, [](std::string_view raw) { return fromRaw<HostICloudRecordStatus>(recordNames, raw); });
    });
    return status;
}

HostControlPairing readPairing(const json& value) {
    const json& o = objectOf(value);
    HostControlPairing pairing;
    pairing.link = stringOf(need(o, "link"));
    pairing.hostName = stringOf(need(o, "hostName"));
    pairing.addresses = stringsOf(need(o, "addresses"));
    pairing.port = portOf(need(o, "port"));
    pairing.expiresAt = int64Of(need(o, "expiresAt"));
    return pairing;
}

HostControlFailure readFailure(const json& value) {
    const json& o = objectOf(value);
    const auto code = enumOf<HostControlFailure::Code>(need(o, "code"), failureCodeFromRaw);
    return HostControlFailure(code, stringOf(need(o, "message")));
}

// The one place where Unreadable is caught, so the readers must run inside it. Exceptions of other
// kinds, such as a failed allocation, pass through to the caller.
template <class T, class Read>
std::optional<T> readWhole(const json& value, Read read) {
    try {
        return read(value);
    } catch (const Unreadable&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> parse(std::string_view line) {
    try {
        // The line must hold exactly one JSON value: text after it other than white space makes
        // the parse fail, so two messages run together are refused.
        return json::parse(line);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<std::string> encode(const T& value) {
    try {
        // dump without an indent puts everything on one line and escapes line breaks inside
        // strings, so a name containing a newline cannot split the message. It throws on text that
        // is not UTF-8, which ends as none.
        return toJSON(value).dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<HostControlRequest> requestFromJSON(const json& value) {
    return readWhole<HostControlRequest>(value, [](const json& v) {
        const json& o = objectOf(v);
        const auto version = int64Of(need(o, "version"));
        const auto command = enumOf<HostControlRequest::Command>(need(o, "command"), commandFromRaw);
        HostControlRequest request(command, optionalOf<std::string>(o, "device", stringOf));
        // The constructor fills in this build's own protocol version, so the received one has to
        // be put in afterwards. It is not compared here: a request with version 2 and a known
        // command still decodes, with 2 in the record.
        request.version = version;
        return request;
    });
}

// Keys it does not know are ignored, and the number of members present is not checked:
// {"version":1} decodes to a response with all four empty. A caller must test the member it needs
// before using it.
std::optional<HostControlResponse> responseFromJSON(const json& value) {
    return readWhole<HostControlResponse>(value, [](const json& v) {
        const json& o = objectOf(v);
        HostControlResponse response;
        response.version = int64Of(need(o, "version"));
        response.error = optionalOf<HostControlFailure>(o, "error", readFailure);
        response.pairing = optionalOf<HostControlPairing>(o, "pairing", readPairing);
        response.status = optionalOf<HostControlStatus>(o, "status", readStatus);
        response.unpaired = optionalOf<HostControlDevice>(o, "unpaired", readDevice);
        return response;
    });
}

std::optional<HostControlStatus> statusFromJSON(const json& value) {
    return readWhole<HostControlStatus>(value, readStatus);
}

std::optional<HostReachStatus> reachStatusFromJSON(const json& value) {
    return readWhole<HostReachStatus>(value, readReach);
}

std::optional<std::string> encodeLine(const HostControlRequest& request) { return encode(request); }
std::optional<std::string> encodeLine(const HostControlResponse& response) { return encode(response); }

std::optional<HostControlRequest> decodeRequest(std::string_view line) {
    auto value = parse(line);
    if (!value) return std::nullopt;
    return requestFromJSON(*value);
}

std::optional<HostControlResponse> decodeResponse(std::string_view line) {
    auto value = parse(line);
    if (!value) return std::nullopt;
    return responseFromJSON(*value);
}

// ---- errors -------------------------------------------------------------------------------------------------

std::string_view name(HostControlError::Kind kind) noexcept {
    switch (kind) {
        case HostControlError::Kind::socketFailed: return "socketFailed";
        case HostControlError::Kind::hostNotRunning: return "hostNotRunning";
        case HostControlError::Kind::alreadyRunning: return "alreadyRunning";
        case HostControlError::Kind::pathTooLong: return "pathTooLong";
        case HostControlError::Kind::insecureDirectory: return "insecureDirectory";
        case HostControlError::Kind::notPermitted: return "notPermitted";
        case HostControlError::Kind::timedOut: return "timedOut";
        case HostControlError::Kind::invalidResponse: return "invalidResponse";
    }
    // Reached only by a value outside the declared kinds; a new kind needs its own case above, or
    // its error text becomes "unknown".
    return "unknown";
}

// The number matters for socketFailed alone: 13 gives the text "socketFailed(13)". Any other kind
// uses its bare name and stores 0, so a number passed along with it is dropped.
HostControlError::HostControlError(Kind kind, int systemError)
    : support::Error(kind == Kind::socketFailed ? "socketFailed(" + std::to_string(systemError) + ")"
                                                    : std::string(name(kind))),
      kind_(kind),
      systemError_(kind == Kind::socketFailed ? systemError : 0) {}

}  // namespace velmor::hostsupport
