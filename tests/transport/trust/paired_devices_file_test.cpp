/*
 * Exercises the device store kept in a JSON file, plain or sealed with a keyed code. Opening reads
 * the file and either yields devices and revocations or throws a kind of error; each change is
 * then written out at once. The tests usually change one store and open a second on the same path,
 * since only the second proves what reached the disk. Failed writes are made either by blocking
 * the folder or by passing in a writer, and they show that an add is rolled back while a removal
 * stands and is retried. The later tests cover killed processes and saves that overlap other
 * calls.
 */
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/support/await.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/transport/trust/trust_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace velmor::transport {
namespace {

using testing::device;
using velmor::testing::await;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using FileErrorKind = PairedDeviceFileError::Kind;

// Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
// terminating zero, hence the extra byte. For a 65-byte key that is 4 * 22 + 1 = 89 bytes of
// buffer, of which the returned 88 are kept.
std::string base64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Takes padded base64 whose length is a multiple of 4. EVP_DecodeBlock counts padding as decoded
// zero bytes, so the number of '=' signs is taken off its result: 88 characters with one '='
// decode to 66 bytes, of which 65 are real.
std::vector<std::uint8_t> unbase64(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    const auto padding = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

// Three distinct 32-byte keys: the one in force, the one it replaced, and one the store is never
// given when it opens a file. The saving child process uses the same current key, which is why its
// parent can open what it wrote.
const PairedDeviceFileSeal currentSeal(std::vector<std::uint8_t>(32, 0xC1));
const PairedDeviceFileSeal earlierSeal(std::vector<std::uint8_t>(32, 0xE4));
const PairedDeviceFileSeal strangerSeal(std::vector<std::uint8_t>(32, 0x5A));

// Gives each test its own temporary folder plus helpers that write, read or open the store file.
// The helpers that touch the file directly go round the store, so a test can plant content that
// the store itself would not write.
class PairedDevicesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // finished name is read back from the same string.
        std::string pattern = (fs::temp_directory_path() / "velmor-devices-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The Velmor folder is deliberately not created here, because creating it is part of what
        // the store is tested for.
        url = root / "Velmor" / "paired-devices.json";
    }
    void TearDown() override { fs::remove_all(root); }

    std::string readFile() const {
        std::ifstream in(url, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFile(const std::string& content) const {
        fs::create_directories(url.parent_path());
        std::ofstream(url, std::ios::binary | std::ios::trunc) << content;
    }
    // A store file holding devices 1 and 2 and the revoked device 3, sealed as asked.
    void writeStandardFile(std::optional<PairedDeviceFileSeal> seal) const {
        // Device 3 has to be added before it is removed, since removing an absent device records
        // no revocation. The file ends with devices 1 and 2 in that order.
        FilePairedDeviceStore store(url, std::move(seal));
        await(store.add(device(3, "Old")));
        await(store.add(device(1, "One")));
        await(store.add(device(2, "Two")));
        await(store.remove(device(3, "").id));
    }
    // Opens the store only to learn which error the constructor throws. If it opens after all, the
    // failure is recorded first, so the value returned afterwards cannot make a case that expects
    // "unreadable" pass.
    FileErrorKind openError(std::optional<PairedDeviceFileSeal> seal, std::optional<PairedDeviceFileSeal> earlier = {}) const {
        try {
            FilePairedDeviceStore store(url, std::move(seal), std::move(earlier));
        } catch (const PairedDeviceFileError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "the file opened";
        return FileErrorKind::unreadable;
    }
    // The plain document of a sealed file.
    Json innerDocument() const {
        const auto sealed = Json::parse(readFile());
        const auto plain = unbase64(sealed["sealedDevices"].get<std::string>());
        return Json::parse(plain.begin(), plain.end());
    }

    fs::path root;
    fs::path url;
};

TEST_F(PairedDevicesFile, NoFileOpensEmptyAndTheFirstAddCreatesAPrivateSealedFile) {
    FilePairedDeviceStore store(url, currentSeal);
    EXPECT_TRUE(await(store.allDevices()).empty());
    EXPECT_FALSE(store.hasUnsavedChanges());
    // Opening must leave the disk untouched; even the folder appears only with the first add.
    EXPECT_FALSE(fs::exists(url.parent_path()));

    await(store.add(device(1, "iPad")));
    struct stat folder{}, file{};
    ASSERT_EQ(::stat(url.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(url.c_str(), &file), 0);
    // Only the permission bits are compared. The owner alone may enter the folder and read or
    // write the file.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    const auto sealed = Json::parse(readFile());
    EXPECT_TRUE(sealed.contains("sealedDevices") && sealed.contains("code"));
    EXPECT_EQ(readFile().find(' '), std::string::npos);  // no insignificant whitespace
    // Exactly one entry in the folder means the write left no temporary file beside the finished
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PairedDevicesFile, RoundTripsDevicesAndRevocationsPlainAndSealed) {
    // The same steps run once without a seal and once with one, starting from an absent folder
    // each time.
    for (const auto& seal : {std::optional<PairedDeviceFileSeal>(), std::optional(currentSeal)}) {
        fs::remove_all(url.parent_path());
        auto fractional = device(4, "Tablet \"quoted\" / ü");
        // A time with a fraction and a name with quotes, a slash and a non-ASCII letter have to
        // survive the JSON form unchanged.
        fractional.pairedAt += std::chrono::microseconds(123'457);
        writeStandardFile(seal);
        FilePairedDeviceStore store(url, seal);
        await(store.add(fractional));
        const auto expected = await(store.allDevices());
        // Devices 1 and 2 from the standard file plus device 4; device 3 is present only as a
        // revocation.
        ASSERT_EQ(expected.size(), 3u);

        FilePairedDeviceStore reopened(url, seal);
        EXPECT_EQ(await(reopened.allDevices()), expected);
        EXPECT_TRUE(await(reopened.wasRevoked(device(3, "").id)));
        EXPECT_FALSE(await(reopened.wasRevoked(device(1, "").id)));
        EXPECT_FALSE(reopened.hasUnsavedChanges());
    }
}

TEST_F(PairedDevicesFile, PairingTimesComeBackToTheMicrosecond) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    // The microseconds are added to the seconds even for negative times, so the last entry below
    // is -1'000'000'000 + 0.654321 = -999'999'999.345679.
    const auto at = [](std::int64_t unixSeconds, std::int64_t micros) {
        return std::chrono::system_clock::time_point(seconds(unixSeconds)) + microseconds(micros);
    };
    // The file holds seconds counted from 978'307'200 as a floating-point number, so earlier times
    // are negative there. The entry for 2200 is the tightest: at 6'279'811'200 seconds
    // neighbouring doubles lie about 0.95 microseconds apart. The stored value is then less than
    // half a microsecond off, and rounding to the nearest microsecond recovers it where cutting
    // off could miss by one.
    const std::vector<std::chrono::system_clock::time_point> times = {
        at(978'307'200, 0),            // the reference day itself
        at(1'765'000'000, 999'999),    // now
        at(7'258'118'400, 123'457),    // 2200
        at(631'152'000, 1),            // 1990, before the reference day
        at(-1'000'000'000, 654'321),   // 1938
    };
    {
        FilePairedDeviceStore store(url, std::nullopt);
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Each time needs its own identifier, as adding a known one would replace the earlier
            // entry.
            auto d = device(static_cast<std::uint8_t>(i + 1), "d");
            d.pairedAt = times[i];
            await(store.add(d));
        }
    }
    FilePairedDeviceStore reopened(url, std::nullopt);
    const auto all = await(reopened.allDevices());
    ASSERT_EQ(all.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(all[i].pairedAt, times[i]) << i;
}

TEST_F(PairedDevicesFile, PlainDocumentHasTheFileFormat) {
    writeStandardFile(std::nullopt);
    const auto json = Json::parse(readFile());
    ASSERT_EQ(json["devices"].size(), 2u);
    const auto& first = json["devices"][0];
    const auto one = device(1, "One");
    EXPECT_EQ(first["id"], one.id.description());
    EXPECT_EQ(first["name"], "One");
    EXPECT_EQ(first["publicKey"], base64(one.publicKey));
    // The time is stored relative to the reference day, not to the Unix epoch: 1'700'000'001
    // becomes 721'692'801.
    EXPECT_DOUBLE_EQ(first["pairedAt"].get<double>(), 1'700'000'001.0 - 978'307'200.0);
    EXPECT_EQ(json["revoked"], Json::array({device(3, "").id.description()}));
}

TEST_F(PairedDevicesFile, FileSealedWithTheEarlierKeyOpensAndIsResealed) {
    writeStandardFile(earlierSeal);
    {
        FilePairedDeviceStore store(url, currentSeal, earlierSeal);
        // The file verified only with the earlier key, so the store counts itself as unsaved until
        // it has been written under the current one.
        EXPECT_TRUE(store.hasUnsavedChanges());
        EXPECT_EQ(await(store.allDevices()).size(), 2u);
        EXPECT_TRUE(store.saveIfNeeded());
        EXPECT_FALSE(store.hasUnsavedChanges());
    }
    // Opened without the earlier key, which works only if the save above really changed the seal.
    FilePairedDeviceStore current(url, currentSeal);
    EXPECT_EQ(await(current.allDevices()).size(), 2u);
    EXPECT_TRUE(await(current.wasRevoked(device(3, "").id)));
    EXPECT_EQ(openError(earlierSeal), FileErrorKind::failedIntegrityCheck);
}

TEST_F(PairedDevicesFile, EveryDisagreementBetweenSealAndFileIsRefused) {
    struct Case {
        const char* what;
        std::optional<PairedDeviceFileSeal> written;
        std::optional<PairedDeviceFileSeal> current;
        std::optional<PairedDeviceFileSeal> earlier;
    };
    // The state of the file must match the seal in force. The earlier key counts only as a second
    // chance for a sealed file while a current key is given; it neither excuses a plain file nor
    // stands in for an absent current key.
    const std::vector<Case> cases = {
        {"sealed with a stranger's key", strangerSeal, currentSeal, earlierSeal},
        {"plain file while sealing is in force", std::nullopt, currentSeal, std::nullopt},
        {"plain file with only an earlier key", std::nullopt, currentSeal, earlierSeal},
        {"sealed file and no key", currentSeal, std::nullopt, std::nullopt},
        {"sealed file and only an earlier key given", currentSeal, std::nullopt, currentSeal},
    };
    for (const auto& c : cases) {
        fs::remove_all(url.parent_path());
        writeStandardFile(c.written);
        EXPECT_EQ(openError(c.current, c.earlier), FileErrorKind::failedIntegrityCheck) << c.what;
    }
    // The counterpart to the refusals: a plain file does open when no seal is given.
    fs::remove_all(url.parent_path());
    writeStandardFile(std::nullopt);
    FilePairedDeviceStore plain(url, std::nullopt);
    EXPECT_EQ(await(plain.allDevices()).size(), 2u);
}

TEST_F(PairedDevicesFile, AChangedByteInTheSealedDevicesFailsTheCheck) {
    writeStandardFile(currentSeal);
    auto sealed = Json::parse(readFile());
    auto plain = unbase64(sealed["sealedDevices"].get<std::string>());
    const auto at = std::string(plain.begin(), plain.end()).find("One");
    ASSERT_NE(at, std::string::npos);
    // "One" becomes "Xne", which keeps the length and leaves valid JSON, so nothing but the code
    // can reveal the change.
    plain[at] = 'X';
    sealed["sealedDevices"] = base64(plain);
    writeFile(sealed.dump());
    EXPECT_EQ(openError(currentSeal, earlierSeal), FileErrorKind::failedIntegrityCheck);
}

TEST_F(PairedDevicesFile, UnreadableFilesAreRefused) {
    const auto one = device(1, "One");
    // Builds a plain document around one valid entry with the given members changed. A null value
    // drops the member and any other value replaces it, so {"name", nullptr} yields an entry
    // without a name, and each case differs from a valid file in one point.
    const auto entry = [&](Json changes) {
        Json d = {{"id", one.id.description()}, {"name", "One"}, {"publicKey", base64(one.publicKey)}, {"pairedAt", 1.5}};
        for (auto& [k, v] : changes.items()) {
            if (v.is_null()) d.erase(k); else d[k] = v;
        }
        return Json({{"devices", Json::array({d})}, {"revoked", Json::array()}}).dump();
    };
    const auto sealedAround = [](const std::string& inner) {
        // The code covers this fixed label, including its closing zero byte, followed by the inner
        // text. A code computed over the inner text alone would fail the integrity check and never
        // reach the parser.
        std::vector<std::uint8_t> message{'v','e','l','m','o','r','-','p','a','i','r','e','d','-','d','e','v','i','c','e','s','-','v','1',0};
        message.insert(message.end(), inner.begin(), inner.end());
        // The code is checked before the inside is read, so it must verify for the inside to matter.
        unsigned char code[32];
        unsigned int length = 0;
        HMAC(EVP_sha256(), currentSeal.key().data(), 32, message.data(), message.size(), code, &length);
        return Json({{"sealedDevices", base64({reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()})},
                     {"code", base64({code, length})}}).dump();
    };
    struct Case {
        const char* what;
        std::string content;
        std::optional<PairedDeviceFileSeal> seal;
    };
    // These cases must be told apart from a failed integrity check: the content cannot be
    // understood at all. The unpadded key loses just its final '=', 87 characters in place of 88,
    // and is still refused. The sealed cases either have base64 that cannot be decoded or carry a
    // valid code around an unusable inside.
    const std::vector<Case> cases = {
        {"empty file", "", std::nullopt},
        {"not JSON", "{\"devices\": [", std::nullopt},
        {"JSON array", "[]", std::nullopt},
        {"no revoked member", R"({"devices":[]})", std::nullopt},
        {"devices not an array", R"({"devices":{},"revoked":[]})", std::nullopt},
        {"publicKey not base64", entry({{"publicKey", "not base64!"}}), std::nullopt},
        {"publicKey unpadded", entry({{"publicKey", base64(one.publicKey).substr(0, 88 - 1)}}), std::nullopt},
        {"name missing", entry({{"name", nullptr}}), std::nullopt},
        {"id missing", entry({{"id", nullptr}}), std::nullopt},
        {"pairedAt a string", entry({{"pairedAt", "yesterday"}}), std::nullopt},
        {"sealedDevices not base64", R"({"sealedDevices":"%%%%","code":"AAAA"})", currentSeal},
        {"sealed inside is not a device list", sealedAround("[1,2,3]"), currentSeal},
        {"sealed inside is not JSON", sealedAround("devices"), currentSeal},
    };
    for (const auto& c : cases) {
        writeFile(c.content);
        EXPECT_EQ(openError(c.seal), FileErrorKind::unreadable) << c.what;
    }
    // The file has to go first, because a folder cannot be created where a regular file stands.
    fs::remove(url);
    fs::create_directories(url);
    EXPECT_EQ(openError(std::nullopt), FileErrorKind::unreadable) << "a folder in the file's place";
}

TEST_F(PairedDevicesFile, LoadingTrustsOnlyTheKeyAndDropsUnusableEntries) {
    const auto one = device(1, "One");
    const auto two = device(2, "Two");
    const auto revokedHex = device(5, "").id.description();
    std::string upper = device(6, "").id.description();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::vector<std::uint8_t> shortKey(one.publicKey.begin(), one.publicKey.end() - 1);
    std::vector<std::uint8_t> offCurve = one.publicKey;
    // Flipping one bit keeps the length at 65 bytes but moves the point off the curve, so a length
    // check alone would let this key through.
    offCurve[64] ^= 0x01;
    // One bad entry is dropped without refusing the whole file. The first device carries the
    // identifier of another, and its key has to win. Of the five revocations, the lower-case and
    // upper-case ones are usable, while the others are one digit short, one digit long or not hex.
    const Json document = {
        {"devices", Json::array({
                        {{"id", two.id.description()}, {"name", "One"}, {"publicKey", base64(one.publicKey)}, {"pairedAt", 10}, {"extra", true}},
                        {{"id", "x"}, {"name", "Short"}, {"publicKey", base64(shortKey)}, {"pairedAt", 11}},
                        {{"id", "x"}, {"name", "Off curve"}, {"publicKey", base64(offCurve)}, {"pairedAt", 12}},
                        {{"id", "x"}, {"name", "Two"}, {"publicKey", base64(two.publicKey)}, {"pairedAt", 13.25}},
                    })},
        {"revoked", Json::array({revokedHex, upper, revokedHex.substr(1), revokedHex + "0", "zz" + revokedHex.substr(2)})},
        {"comment", "members a reader does not know are ignored"},
    };
    // A forward slash may be written escaped.
    std::string text = document.dump();
    // JSON allows a slash to be written with a backslash before it, and base64 keys can contain
    // slashes, so decoding has to follow the unescaping.
    std::string escaped;
    for (char c : text) escaped += (c == '/') ? std::string("\\/") : std::string(1, c);
    writeFile(escaped);

    FilePairedDeviceStore store(url, std::nullopt);
    const auto all = await(store.allDevices());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, one.id);  // re-derived from the key, not the stored "id"
    EXPECT_EQ(all[0].publicKey, one.publicKey);
    EXPECT_EQ(all[1].name, "Two");
    EXPECT_EQ(all[1].pairedAt, std::chrono::system_clock::time_point(std::chrono::seconds(978'307'200 + 13)) +
                                   std::chrono::milliseconds(250));
    EXPECT_TRUE(await(store.wasRevoked(device(5, "").id)));
    EXPECT_TRUE(await(store.wasRevoked(device(6, "").id)));

    // Any add rewrites the whole file, which shows how the loaded revocations are written back:
    // lower-case, sorted and without the unusable ones.
    await(store.add(device(7, "Seven")));
    const auto revoked = Json::parse(readFile())["revoked"].get<std::vector<std::string>>();
    auto sorted = std::vector<std::string>{revokedHex, device(6, "").id.description()};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(revoked, sorted);
}

TEST_F(PairedDevicesFile, AnAddThatCannotBeWrittenLeavesTheStoreAsItWas) {
    writeStandardFile(currentSeal);
    FilePairedDeviceStore store(url, currentSeal);
    const auto before = await(store.allDevices());
    // A file where the folder should be makes every write fail, whoever runs the test.
    fs::rename(url.parent_path(), root / "moved");
    std::ofstream(url.parent_path()) << "not a folder";

    // Adding device 3 would also clear its revocation, so undoing the add has to restore both
    // parts. The checks below look at the list, the revocation and the device itself.
    EXPECT_THROW(await(store.add(device(3, "Old again"))), std::system_error);
    EXPECT_EQ(await(store.allDevices()), before);
    EXPECT_TRUE(await(store.wasRevoked(device(3, "").id)));
    EXPECT_FALSE(await(store.device(device(3, "").id)));
    // Nothing is left to retry, because the caller has been told by the exception and the change
    // is gone.
    EXPECT_FALSE(store.hasUnsavedChanges());
}

TEST_F(PairedDevicesFile, ARemovalThatCannotBeWrittenStandsAndIsWrittenLater) {
    writeStandardFile(currentSeal);
    FilePairedDeviceStore store(url, currentSeal);
    // The real folder is kept under another name so that it can be put back once the failed writes
    // have been checked.
    fs::rename(url.parent_path(), root / "moved");
    std::ofstream(url.parent_path()) << "not a folder";

    // Removed for this run, and said to be not stored, so that the owner can be told.
    EXPECT_EQ(await(store.remove(device(1, "").id)), DeviceRemoval::removedNotSaved);
    EXPECT_FALSE(await(store.device(device(1, "").id)));
    EXPECT_TRUE(await(store.wasRevoked(device(1, "").id)));
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_TRUE(store.hasUnsavedRemoval());
    // A failed retry reports false and keeps the change pending, so a later call can try again.
    EXPECT_FALSE(store.saveIfNeeded());
    EXPECT_TRUE(store.hasUnsavedChanges());

    // The blocking file must be removed before the folder can be renamed back to its old place.
    fs::remove(url.parent_path());
    fs::rename(root / "moved", url.parent_path());
    EXPECT_TRUE(store.saveIfNeeded());
    EXPECT_FALSE(store.hasUnsavedChanges());
    FilePairedDeviceStore reopened(url, currentSeal);
    EXPECT_EQ(await(reopened.allDevices()).size(), 1u);
    EXPECT_TRUE(await(reopened.wasRevoked(device(1, "").id)));
}

// What is not saved yet tells a removal from a re-seal that could not be written: only a removal can come
// back after a restart.
TEST_F(PairedDevicesFile, AnUnwrittenResealIsNoUnsavedRemoval) {
    writeStandardFile(earlierSeal);
    std::atomic<bool> failing = true;  // read by the write on the blocking pool
    // Takes the place of the disk write inside the store, so failure can be switched on and off
    // without disturbing the folder. The error is a std::system_error, the same type a blocked
    // folder leads to.
    auto writer = [&](const fs::path& where, std::string_view content) {
        if (failing) throw std::system_error(std::make_error_code(std::errc::read_only_file_system));
        support::AtomicFile(where).write(content);
    };
    FilePairedDeviceStore store(url, currentSeal, earlierSeal, writer);
    // Only the new seal is waiting here. The devices on disk are still correct, so this counts as
    // an unsaved change but not as an unsaved removal.
    EXPECT_FALSE(store.saveIfNeeded());
    EXPECT_TRUE(store.hasUnsavedChanges());
    EXPECT_FALSE(store.hasUnsavedRemoval());

    EXPECT_EQ(await(store.remove(device(1, "").id)), DeviceRemoval::removedNotSaved);
    EXPECT_TRUE(store.hasUnsavedRemoval());
    // Another failed attempt must not make the store forget that a removal is among the pending
    // changes.
    EXPECT_FALSE(store.saveIfNeeded());
    EXPECT_TRUE(store.hasUnsavedRemoval());

    failing = false;
    // A single successful write settles both the new seal and the removal; reopening with the
    // current key alone confirms it.
    EXPECT_TRUE(store.saveIfNeeded());
    EXPECT_FALSE(store.hasUnsavedChanges());
    EXPECT_FALSE(store.hasUnsavedRemoval());
    FilePairedDeviceStore reopened(url, currentSeal);
    EXPECT_EQ(await(reopened.allDevices()).size(), 1u);
}

TEST_F(PairedDevicesFile, RemovingAnAbsentDeviceWritesNothing) {
    FilePairedDeviceStore store(url, currentSeal);
    EXPECT_EQ(await(store.remove(device(9, "").id)), DeviceRemoval::notPaired);
    EXPECT_FALSE(fs::exists(url));
    EXPECT_FALSE(store.hasUnsavedChanges());
    // With nothing pending the call succeeds without writing, so true means "nothing left unsaved"
    // and not "a file was written".
    EXPECT_TRUE(store.saveIfNeeded());
    EXPECT_FALSE(fs::exists(url));
}

constexpr const char* savingChildVariable = "VELMOR_TEST_SAVING_CHILD";
constexpr const char* savingChildTicksVariable = "VELMOR_TEST_SAVING_CHILD_TICKS";

// Run as a process of its own by the test below, given the store's file and a file to tick: saves in a loop
// and appends a byte to the tick file after each save, until it is killed. A process started afresh, not a
// fork of the test program: a fork of a program whose earlier tests used the blocking pool has none of the
// pool's threads, and its first save would wait for ever.
TEST(PairedDevicesFileSavingChild, SavesUntilKilled) {
    const char* given = std::getenv(savingChildVariable);
    const char* ticksFile = std::getenv(savingChildTicksVariable);
    // In an ordinary run of the whole test program the variables are unset, and without this skip
    // the endless loop below would never return.
    if (!given || !ticksFile) GTEST_SKIP() << "runs only as the killed-save test's child";
    const fs::path url = given;
    std::ofstream ticks(ticksFile, std::ios::binary | std::ios::app);
    ASSERT_TRUE(ticks) << ticksFile;
    FilePairedDeviceStore store(url, currentSeal);
    for (std::uint32_t i = 0;; ++i) {
        // Identifiers stay within 1 to 8, which is the bound the parent checks after each kill.
        const auto n = static_cast<std::uint8_t>(1 + i % 8);
        // Every third step is a removal. At i = 2 it asks for device 3, which a fresh store does
        // not have yet, so nothing is written; i = 10 adds that device and i = 26 removes it
        // again.
        if (i % 3 == 2) {
            await(store.remove(device(n, "").id));
        } else {
            // Name lengths vary between 1 and 200, so the file keeps changing size: i = 1 gives 38
            // letters, i = 3 gives 112.
            await(store.add(device(n, std::string(1 + (i * 37) % 200, 'a' + static_cast<char>(i % 26)))));
        }
        // Without the flush the byte could stay in the stream's buffer and the parent would not
        // see the file grow.
        ticks.put('\1').flush();
    }
}

// A child process saves in a loop and is killed at arbitrary moments; whatever is on disk must open.
TEST_F(PairedDevicesFile, AKilledSaveNeverLeavesAFileThatFailsToLoad) {
    // The link names the running test program itself, which is started again with a filter that
    // selects just the child test.
    const auto self = fs::read_symlink("/proc/self/exe");
    const fs::path ticks = root / "saves";
    for (int round = 0; round < 24; ++round) {
        // Ticks from the previous round would satisfy the wait below before the new child had
        // saved anything. The store file is kept, so each child also has to open what the last
        // kill left behind.
        fs::remove(ticks);
        auto child = velmor::testing::ChildProcess::spawn(
            {self.string(), "--gtest_filter=PairedDevicesFileSavingChild.SavesUntilKilled"},
            {std::string(savingChildVariable) + "=" + url.string(),
             std::string(savingChildTicksVariable) + "=" + ticks.string()},
            {}, root / "child.log");
        // Waits for 1 to 5 ticks depending on the round, so the kills fall at different points of
        // the child's work.
        const auto saves = static_cast<std::uintmax_t>(1 + round % 5);
        const bool saved = velmor::testing::waitUntil(
            [&] {
                // Until the child creates the tick file its size cannot be read; the error form
                // turns that into "not yet" where the other form would throw.
                std::error_code error;
                const auto size = fs::file_size(ticks, error);
                return !error && size >= saves;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(saved) << "the saving child stopped early:\n" << std::ifstream(root / "child.log").rdbuf();
        ASSERT_TRUE(child->signal(SIGKILL));
        // A death by signal is reported as 128 plus the signal number, here 137. It proves that
        // the child was still saving and had not ended by itself.
        ASSERT_EQ(child->waitForExit(std::chrono::seconds(30)), 128 + SIGKILL)
            << std::ifstream(root / "child.log").rdbuf();

        // The constructor throws on a file it cannot load, so opening is the real check; the count
        // only bounds what may be inside.
        FilePairedDeviceStore reopened(url, currentSeal);
        EXPECT_LE(await(reopened.allDevices()).size(), 8u);
    }
}

// A pairing's save runs off the caller's strand: while it is on the disk, the questions an admission
// asks of the store (another device's entry, a revocation) are answered at once on that strand.
TEST_F(PairedDevicesFile, AnAdmissionDoesNotWaitForAPairingsSave) {
    {
        // Device 2 has to be on disk beforehand through the ordinary writer, as the slow one used
        // below would hold up its save as well.
        FilePairedDeviceStore seed(url, currentSeal);
        await(seed.add(device(2, "Two")));
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false;
    bool release = false;
    // Announces that the write has begun and then blocks until the test releases it, which stands
    // for a slow disk. The lock is given up before the real write, so the file is not written
    // under the mutex.
    auto slowWriter = [&](const fs::path& path, std::string_view content) {
        {
            std::unique_lock lock(mutex);
            writing = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        support::AtomicFile(path).write(content);
    };
    FilePairedDeviceStore store(url, currentSeal, std::nullopt, slowWriter);

    asio::io_context strand;  // one thread: the host session's strand
    bool added = false;
    std::optional<PairedDevice> second;
    // Starts at the opposite of the expected answer, so a question that was never answered cannot
    // pass as "not revoked".
    bool secondRevoked = true;
    asio::co_spawn(strand, store.add(device(1, "One")), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        std::lock_guard lock(mutex);
        added = true;
        changed.notify_all();
    });
    // Spawned after the add, so the save is requested first. Waiting here blocks the only thread
    // of the strand, which works because the writer runs on another one; a save on the strand
    // itself would sit in the writer and keep this coroutine from starting.
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        {
            std::unique_lock lock(mutex);  // starts once the first save is on the disk
            changed.wait(lock, [&] { return writing; });
        }
        auto found = co_await store.device(device(2, "").id);
        const bool revoked = co_await store.wasRevoked(device(2, "").id);
        // The lock is taken only after both answers are in, so it is not held while the coroutine
        // may be suspended.
        std::lock_guard lock(mutex);
        second = std::move(found);
        secondRevoked = revoked;
        changed.notify_all();
    }, asio::detached);
    std::thread runner([&] { strand.run(); });
    {
        std::unique_lock lock(mutex);
        // A strand held by the save would never answer; give up after a bound far above any answer's time.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return second.has_value(); }));
        // The answers arrived while the add was still unfinished, which is the point of the test.
        EXPECT_FALSE(added);
        // Done even if the wait above timed out: the writer would otherwise block for ever and the
        // join below would not return.
        release = true;
        changed.notify_all();
    }
    runner.join();
    EXPECT_TRUE(added);
    EXPECT_EQ(second, device(2, "Two"));
    EXPECT_FALSE(secondRevoked);
    FilePairedDeviceStore reopened(url, currentSeal);
    EXPECT_EQ(await(reopened.allDevices()).size(), 2u);
}

// A removal made while a pairing is being saved ends up in the file beside the pairing, one write at a time.
TEST_F(PairedDevicesFile, ARemovalAlongsideAPairingEndsInTheFile) {
    FilePairedDeviceStore store(url, std::nullopt);
    await(store.add(device(1, "One")));
    asio::io_context io;
    std::optional<DeviceRemoval> removal;
    bool paired = false;
    asio::co_spawn(io, store.add(device(2, "Two")), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        paired = true;
    });
    // Starts while the add of device 2 may still be waiting for its write, so two changes to the
    // same list overlap.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { removal = co_await store.remove(device(1, "").id); },
                   asio::detached);
    io.run();
    EXPECT_TRUE(paired);
    EXPECT_EQ(removal, DeviceRemoval::removedAndSaved);
    EXPECT_FALSE(store.hasUnsavedChanges());
    FilePairedDeviceStore reopened(url, std::nullopt);
    const auto all = await(reopened.allDevices());
    ASSERT_EQ(all.size(), 1u);
    // The file must show both changes. A write made from a list taken before the other change
    // would either lose device 2 or bring device 1 back.
    EXPECT_EQ(all[0].id, device(2, "").id);
    EXPECT_TRUE(await(reopened.wasRevoked(device(1, "").id)));
}

TEST(PairedDevicesFileLocation, FollowsTheDataFolder) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> data = savedData ? std::optional<std::string>(savedData) : std::nullopt;
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    // An absolute data folder is used as given, with only the Velmor folder and the file name
    // appended.
    EXPECT_EQ(FilePairedDeviceStore::defaultURL(), fs::path("/srv/data/Velmor/paired-devices.json"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // a relative data folder is ignored
    ::setenv("HOME", "/home/owner", 1);
    EXPECT_EQ(FilePairedDeviceStore::defaultURL(), fs::path("/home/owner/.local/share/Velmor/paired-devices.json"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // Without HOME: the password entry's home, or nothing when there is none; never a relative path.
    if (const auto url = FilePairedDeviceStore::defaultURL()) {
        EXPECT_EQ(*url, support::homeFolder() / ".local/share/Velmor/paired-devices.json");
    }

    // The environment is shared by the whole process, so later tests would see the changed values.
    // If the data folder was unset at the start, the unsetenv above has already restored that
    // state.
    if (data) ::setenv("XDG_DATA_HOME", data->c_str(), 1);
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

TEST(PairedDeviceFileSeal, NeverPrintsItsKey) {
    std::ostringstream out;
    // Streaming and description() both have to give the fixed text, so a seal that ends up in a
    // log or a failed assertion does not reveal its bytes.
    out << currentSeal;
    EXPECT_EQ(out.str(), "PairedDeviceFileSeal(redacted)");
    EXPECT_EQ(currentSeal.description(), "PairedDeviceFileSeal(redacted)");
}

}  // namespace
}  // namespace velmor::transport
