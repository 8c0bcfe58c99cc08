/*
 * Keeps the paired devices in memory and on disk as one JSON document, wrapped with an HMAC code
 * when the store has a seal. The constructor reads the file, checks the code and fills list_;
 * after that the file is only written. A change runs on the blocking pool with writing_ held
 * throughout and mutex_ taken inside it for short moments, so readers, who need mutex_ alone, do
 * not wait for the disk. add writes first and then shows the device, while remove takes the device
 * out first and then writes. The version counters tell how far the file lags behind the list.
 */
#include "kit/transport/trust/paired_devices_file.hpp"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/support/atomic_file.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

namespace {

using Json = nlohmann::json;
using support::base64;
using support::fromBase64;
using FileErrorKind = PairedDeviceFileError::Kind;

// A 24-character label naming this file and its format, and a zero byte.
const std::vector<std::uint8_t>& sealContext() {
    // Built once, on first use. These 25 bytes go in front of the text in both sealedDocument and
    // verifies, so changing the label makes every file sealed before fail its check.
    static const std::vector<std::uint8_t> context = [] {
        constexpr std::string_view label = "velmor-paired-devices-v1";
        static_assert(label.size() == 24);
        std::vector<std::uint8_t> bytes(label.begin(), label.end());
        bytes.push_back(0);
        return bytes;
    }();
    return context;
}

// Pairing times count seconds from 2001-01-01 00:00:00 UTC and are kept to the microsecond. Within about
// 250 years of that day a double carries every microsecond, so a time written and read back is unchanged;
// times further out are taken as that limit.
constexpr std::chrono::seconds referenceEpoch{978'307'200};
// In microseconds this is 8e15, below 2^53 (about 9.007e15), up to which a double holds each whole
// number exactly.
constexpr double farthestSeconds = 8e9;

double secondsSinceReference(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch() - referenceEpoch);
    return static_cast<double>(micros.count()) / 1e6;
}

// The limits are applied before the conversion to whole microseconds, so the number given to
// llround stays within 8e15 either way. Rounding rather than truncating matters: a product that
// comes out just under 3 must give 3 microseconds again, not 2.
std::chrono::system_clock::time_point timeFromReference(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -farthestSeconds, farthestSeconds);
    const std::chrono::microseconds micros(std::llround(static_cast<long double>(seconds) * 1'000'000.0L));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(micros + referenceEpoch));
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads two digits per byte, the high one first and in either case: "a3" gives 10 * 16 + 3 = 163.
// A wrong length or a single bad digit refuses the whole text.
std::optional<DeviceID> deviceIDFromHex(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return DeviceID::fromBytes(bytes);
}

std::string plainDocument(const PairedDeviceList& list) {
    Json devices = Json::array();
    for (const auto& d : list.devices()) {
        devices.push_back({{"id", d.id.description()},
                           {"name", d.name},
                           {"publicKey", base64(d.publicKey)},
                           {"pairedAt", secondsSinceReference(d.pairedAt)}});
    }
    // The set has no fixed iteration order; sorting makes equal lists produce the same text. The
    // devices stay in list order, which parsePlain restores by adding them one after another.
    std::vector<std::string> revoked;
    for (const auto& id : list.revoked()) revoked.push_back(id.description());
    std::sort(revoked.begin(), revoked.end());
    const Json document = {{"devices", std::move(devices)}, {"revoked", std::move(revoked)}};
    // With the default handler, dump throws on a string that is not valid UTF-8, and one such
    // device name would then block every save. Here the bad bytes are replaced and the rest is
    // written.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The code covers the exact bytes of the plain text, and base64 carries those bytes unchanged, so
// reading does not depend on JSON being formatted the same way twice.
std::string sealedDocument(const std::string& plain, const PairedDeviceFileSeal& seal) {
    std::vector<std::uint8_t> message(sealContext());
    message.insert(message.end(), plain.begin(), plain.end());
    const auto code = protocol::ReachCrypto::hmac(seal.key(), message);
    const Json document = {{"sealedDevices", base64(asBytes(plain))}, {"code", base64(code)}};
    return document.dump();
}

// Must put the message together just as sealedDocument does, context first and then the text.
bool verifies(const std::vector<std::uint8_t>& code, const PairedDeviceFileSeal& seal,
              const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> message(sealContext());
    message.insert(message.end(), plain.begin(), plain.end());
    return ConstantTime::equal(code, protocol::ReachCrypto::hmac(seal.key(), message));
}

// Both members decoded from base64, with nothing verified yet; the constructor parses plain only
// after the code has matched.
struct SealedDocument {
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> code;
};

// Nothing here means "not of the sealed shape", and the constructor then tries the document as a
// plain one. A sealed file whose base64 is damaged therefore ends as unreadable, since it has no
// "devices" member, and not as a failed integrity check.
std::optional<SealedDocument> parseSealed(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto devices = json.find("sealedDevices");
    const auto code = json.find("code");
    if (devices == json.end() || code == json.end() || !devices->is_string() || !code->is_string()) {
        return std::nullopt;
    }
    auto plain = fromBase64(devices->get_ref<const std::string&>());
    auto codeBytes = fromBase64(code->get_ref<const std::string&>());
    if (!plain || !codeBytes) return std::nullopt;
    return SealedDocument{std::move(*plain), std::move(*codeBytes)};
}

// The device list of a plain document; nothing when a member is missing or of the wrong type, or a key
// is not base64. Entries with an unusable key and revoked entries that are not 32 hex digits are dropped.
std::optional<PairedDeviceList> parsePlain(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto devices = json.find("devices");
    const auto revoked = json.find("revoked");
    if (devices == json.end() || revoked == json.end() || !devices->is_array() || !revoked->is_array()) {
        return std::nullopt;
    }
    PairedDeviceList list;
    // PairedDeviceList records a revocation only by removing a listed device.
    for (const auto& entry : *revoked) {
        if (!entry.is_string()) return std::nullopt;
        if (const auto id = deviceIDFromHex(entry.get_ref<const std::string&>())) {
            list.add(PairedDevice{*id, {}, {}, {}});
            list.remove(*id);
        }
    }
    // Devices come after the revocations because adding clears an identifier from the revoked set:
    // one that stands in both arrays ends up paired. In the other order the remove above would
    // drop the device just loaded.
    for (const auto& entry : *devices) {
        if (!entry.is_object()) return std::nullopt;
        const auto id = entry.find("id");
        const auto name = entry.find("name");
        const auto key = entry.find("publicKey");
        const auto pairedAt = entry.find("pairedAt");
        if (id == entry.end() || name == entry.end() || key == entry.end() || pairedAt == entry.end() ||
            !id->is_string() || !name->is_string() || !key->is_string() || !pairedAt->is_number()) {
            return std::nullopt;
        }
        auto publicKey = fromBase64(key->get_ref<const std::string&>());
        if (!publicKey) return std::nullopt;
        if (publicKey->size() != ClientIdentity::publicKeyByteCount || !ClientIdentity::isValidPublicKey(*publicKey)) {
            continue;
        }
        // The identifier is worked out from the key, so the two cannot disagree in the list; the
        // stored "id" only has to be a string.
        const auto derived = DeviceID::fromPublicKey(*publicKey);
        list.add(PairedDevice{derived, name->get<std::string>(), std::move(*publicKey),
                              timeFromReference(pairedAt->get<double>())});
    }
    return list;
}

// The whole file; nothing when there is no file. Throws unreadable for any other failure, a symbolic
// link included.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    try {
        return support::AtomicFile(path).readText();
    } catch (const std::system_error&) {
        throw PairedDeviceFileError(FileErrorKind::unreadable);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PairedDeviceFileSeal& seal) { return out << seal.description(); }

PairedDeviceFileError::PairedDeviceFileError(FileErrorKind kind)
    : support::Error(kind == FileErrorKind::unreadable ? "paired-devices file unreadable"
                                                  : "paired-devices file failed its integrity check"),
      kind_(kind) {}

std::optional<std::filesystem::path> FilePairedDeviceStore::defaultURL() {
    try {
        return support::dataFolder() / "paired-devices.json";
    } catch (const support::DataFolderError&) {
        return std::nullopt;
    }
}

// A missing file leaves the store empty with all versions 0, that is, nothing to save. earlierSeal
// serves only this one reading and is not kept, so every later write uses seal_.
FilePairedDeviceStore::FilePairedDeviceStore(std::filesystem::path url, std::optional<PairedDeviceFileSeal> seal,
                                             std::optional<PairedDeviceFileSeal> earlierSeal, FileWriter writer)
    : url_(std::move(url)),
      seal_(std::move(seal)),
      writer_(writer ? std::move(writer) : FileWriter([](const std::filesystem::path& url, std::string_view content) {
          support::AtomicFile(url).write(content);
      })) {
    const auto content = readWhole(url_);
    if (!content) return;

    // With exceptions switched off, a syntax error comes back as a discarded value, which is
    // turned into this store's own error.
    const Json json = Json::parse(*content, nullptr, false);
    if (json.is_discarded()) throw PairedDeviceFileError(FileErrorKind::unreadable);

    std::optional<PairedDeviceList> loaded;
    bool sealedWithCurrentKey = false;
    if (const auto sealed = parseSealed(json)) {
        if (!seal_) throw PairedDeviceFileError(FileErrorKind::failedIntegrityCheck);
        sealedWithCurrentKey = verifies(sealed->code, *seal_, sealed->plain);
        // The earlier key is tried only when the current one does not match, and
        // sealedWithCurrentKey then stays false, which leads to the re-sealing below.
        if (!sealedWithCurrentKey && !(earlierSeal && verifies(sealed->code, *earlierSeal, sealed->plain))) {
            throw PairedDeviceFileError(FileErrorKind::failedIntegrityCheck);
        }
        const Json inner = Json::parse(sealed->plain.begin(), sealed->plain.end(), nullptr, false);
        if (inner.is_discarded()) throw PairedDeviceFileError(FileErrorKind::unreadable);
        loaded = parsePlain(inner);
        if (!loaded) throw PairedDeviceFileError(FileErrorKind::unreadable);
    } else {
        // The shape is checked before the seal, so a file that is no device list is reported as
        // unreadable. A proper but unsealed list is refused when a seal is given; otherwise
        // replacing the sealed file with a plain one would get round the code.
        loaded = parsePlain(json);
        if (!loaded) throw PairedDeviceFileError(FileErrorKind::unreadable);
        if (seal_) throw PairedDeviceFileError(FileErrorKind::failedIntegrityCheck);
    }
    list_ = std::move(*loaded);
    // version_ 1 against savedVersion_ 0 counts as unsaved, while removedVersion_ stays 0 and so
    // reports no unsaved removal.
    if (seal_ && !sealedWithCurrentKey) version_ = 1;  // to be re-sealed
}

bool FilePairedDeviceStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return version_ != savedVersion_;
}

// If a removal makes version 3 and its write fails with savedVersion_ at 2, this is true. A later
// add that succeeds sets both counters to 4 and the answer turns false, because that write held
// the whole list, removal included.
bool FilePairedDeviceStore::hasUnsavedRemoval() const {
    std::lock_guard lock(mutex_);
    return removedVersion_ > savedVersion_;
}

// The list is copied under the lock, and nothing is awaited while it is held; the same goes for
// device and wasRevoked.
asio::awaitable<std::vector<PairedDevice>> FilePairedDeviceStore::allDevices() {
    std::lock_guard lock(mutex_);
    co_return list_.devices();
}

// Works on a copy, so readers keep seeing the old list until the file holds the new one. writing_
// is locked on the pool thread, which keeps the calling strand free while an earlier change is
// being saved.
asio::awaitable<void> FilePairedDeviceStore::add(PairedDevice device) {
    auto work = [this, device = std::move(device)]() mutable {
        std::lock_guard writing(writing_);
        PairedDeviceList next;
        {
            std::lock_guard lock(mutex_);
            next = list_;
        }
        next.add(std::move(device));
        write(next);  // on failure nothing changed
        std::lock_guard lock(mutex_);
        list_ = std::move(next);  // nothing else changes the list while writing_ is held
        // The file now holds the complete list, so changes left over from a failed save are
        // settled too.
        savedVersion_ = ++version_;
    };
    co_await support::runBlocking(std::move(work));
}

asio::awaitable<DeviceRemoval> FilePairedDeviceStore::remove(DeviceID id) {
    auto work = [this, id] {
        std::lock_guard writing(writing_);  // after a save in progress, so that changes keep their order
        {
            std::lock_guard lock(mutex_);
            // Leaves before the version moves: an unknown device causes no write, not even of
            // older unsaved changes.
            if (!list_.remove(id)) return DeviceRemoval::notPaired;
            removedVersion_ = ++version_;
        }
        return saveLocked() ? DeviceRemoval::removedAndSaved : DeviceRemoval::removedNotSaved;
    };
    co_return co_await support::runBlocking(std::move(work));
}

asio::awaitable<std::optional<PairedDevice>> FilePairedDeviceStore::device(DeviceID id) {
    std::lock_guard lock(mutex_);
    co_return list_.device(id);
}

asio::awaitable<bool> FilePairedDeviceStore::wasRevoked(DeviceID id) {
    std::lock_guard lock(mutex_);
    co_return list_.wasRevoked(id);
}

bool FilePairedDeviceStore::saveIfNeeded() {
    std::lock_guard writing(writing_);
    return saveLocked();
}

// List and version are copied under one lock, so savedVersion_ names exactly the state that was
// written. A failed write leaves savedVersion_ alone, and the next save tries again.
bool FilePairedDeviceStore::saveLocked() {
    PairedDeviceList current;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        if (version_ == savedVersion_) return true;
        current = list_;
        version = version_;
    }
    try {
        write(current);
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    savedVersion_ = version;
    return true;
}

// add and saveLocked both come through here with writing_ held, so one thread at a time replaces
// the file.
void FilePairedDeviceStore::write(const PairedDeviceList& list) const {
    const auto plain = plainDocument(list);
    writer_(url_, seal_ ? sealedDocument(plain, *seal_) : plain);
}

}  // namespace velmor::transport
