// What the owner is told for each start-up error, and the set-aside paired-devices file.

#include "apps/host/system/storage/start_failure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/storage/devices_file.hpp"
#include "apps/host/system/storage/host_secrets_file.hpp"
#include "apps/host/system/storage/host_storage_error.hpp"
#include "apps/host/system/storage/open_storage.hpp"
#include "kit/hostsupport/host_vault.hpp"
#include "kit/hostsupport/in_memory_host_secret_store.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "tests/support/await.hpp"

namespace velmor::hostsystem {
namespace {

using velmor::testing::await;

namespace fs = std::filesystem;
using hostsupport::HostSecret;
using hostsupport::HostVaultError;
using transport::PairedDeviceFileError;
using VaultKind = HostVaultError::Kind;

// Packs a value of any type into an exception_ptr, the form startFailure takes, so errors of
// unrelated types, even a plain int, can sit in one table.
template <class E>
std::exception_ptr error(E e) {
    return std::make_exception_ptr(std::move(e));
}

TEST(StartFailure, EveryErrorMapsToTheFailureTheOwnerIsShown) {
    // protectedItemRemoved has two rows because the item that was removed decides the answer: a
    // lost sealKey gives devicesKeyMissing, a lost identity gives identityMissing. The last two
    // rows cover the fallback: a runtime_error of no known kind and a thrown int, which derives
    // from no exception class, both end as other.
    const std::vector<std::pair<std::exception_ptr, StartFailure>> table = {
        {error(PairedDeviceFileError(PairedDeviceFileError::Kind::failedIntegrityCheck)),
         StartFailure::devicesFileChanged},
        {error(PairedDeviceFileError(PairedDeviceFileError::Kind::unreadable)),
         StartFailure::devicesFileUnreadable},
        {error(HostVaultError(VaultKind::sealKeyMissing)), StartFailure::devicesKeyMissing},
        {error(HostVaultError(VaultKind::protectedItemRemoved, HostSecret::sealKey)),
         StartFailure::devicesKeyMissing},
        {error(HostVaultError(VaultKind::protectedItemRemoved, HostSecret::identity)),
         StartFailure::identityMissing},
        {error(HostVaultError(VaultKind::identityMissing)), StartFailure::identityMissing},
        {error(HostVaultError(VaultKind::couldNotSeal)), StartFailure::devicesFileNotSaved},
        {error(HostVaultError(VaultKind::unreadableIdentity)), StartFailure::keychain},
        {error(HostVaultError(VaultKind::unreadableSealKey)), StartFailure::keychain},
        {error(HostStorageError::keychain(2, "locked")), StartFailure::keychain},
        {error(HostStorageError::noApplicationSupportDirectory()), StartFailure::dataFolder},
        {error(HostStorageError::dataFolderUnusable(30, "cannot save ~/x")), StartFailure::dataFolder},
        {error(support::DataFolderError("~/.local/share is not a folder")), StartFailure::dataFolder},
        {error(HostStorageError::noKeyring(0, "no keyring")), StartFailure::noKeyring},
        {error(HostStorageError::secretsFile(0, "damaged")), StartFailure::secretsFileDamaged},
        {error(std::runtime_error("anything else")), StartFailure::other},
        {error(42), StartFailure::other},
    };
    for (const auto& [e, expected] : table) EXPECT_EQ(startFailure(e), expected) << name(expected);

    // The failures the owner may start over from. The loop below compares membership for both
    // answers, so keychain and dataFolder, which are not in the set, must be refused.
    const std::set<StartFailure> four = {StartFailure::devicesFileChanged,    StartFailure::devicesFileUnreadable,
                                         StartFailure::devicesKeyMissing,     StartFailure::identityMissing,
                                         StartFailure::noKeyring,             StartFailure::secretsFileDamaged};
    // The walk takes raw enum values from 0 up to dataFolder, so a failure numbered above
    // dataFolder needs this bound moved before it is checked.
    for (int raw = 0; raw <= static_cast<int>(StartFailure::dataFolder); ++raw) {
        const auto failure = static_cast<StartFailure>(raw);
        EXPECT_EQ(allowsStartingOver(failure), four.contains(failure)) << name(failure);
    }
}

// Gives a test its own temporary folder, a fixed moment and the UTC time zone, so the time stamp
// in a set-aside name can be written out in full in the expectations.
class DevicesFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer;
        // afterwards pattern holds the name of the folder it created.
        std::string pattern = (fs::temp_directory_path() / "velmor-aside-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        url = root / "Velmor" / "paired-devices.json";
        // Only the folder is made. The devices file itself is absent until a test calls writeFile.
        fs::create_directories(url.parent_path());
        // The value is copied because the setenv that follows may invalidate the pointer from
        // getenv. When TZ is unset, savedTZ stays empty.
        if (const char* tz = std::getenv("TZ")) savedTZ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        // An unset TZ is removed again and not set to an empty text, which is a different setting.
        // tzset then makes the C library take up the restored zone for later tests in the process.
        if (savedTZ)
            ::setenv("TZ", savedTZ->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(root);
    }
    // Opening truncates, so earlier content is replaced. The temporary stream closes at the end of
    // the statement, so the text is in the file when this returns.
    void writeFile(const std::string& text) const { std::ofstream(url) << text; }
    static std::string read(const fs::path& path) {
        // A file that cannot be opened reads as an empty string, so a wrong path shows up as a
        // text mismatch.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    fs::path url;
    std::optional<std::string> savedTZ;
    // 2026-01-02 03:04:05 UTC
    const DevicesFile::Clock::time_point now = DevicesFile::Clock::from_time_t(1767323045);
};

TEST_F(DevicesFileTest, TwoSetAsidesWithinOneSecondGetTheCounter) {
    writeFile("first");
    const auto first = DevicesFile::setAside(url, now);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, url.parent_path() / "paired-devices-set-aside-2026-01-02-030405.json");
    // Setting aside is a move: the old path is free again, and the content is found under the new
    // name.
    EXPECT_FALSE(fs::exists(url));
    EXPECT_EQ(read(*first), "first");

    writeFile("second");
    // 900 ms later is still 03:04:05, so the stamp is the same and the plain name is taken. The
    // counter starts at 2, which gives the ending -2.
    const auto second = DevicesFile::setAside(url, now + std::chrono::milliseconds(900));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, url.parent_path() / "paired-devices-set-aside-2026-01-02-030405-2.json");
    EXPECT_EQ(read(*second), "second");
    EXPECT_EQ(read(*first), "first") << "the first set-aside file is never replaced";
}

TEST_F(DevicesFileTest, AMissingFileSetsNothingAside) {
    EXPECT_EQ(DevicesFile::setAside(url, now), std::nullopt);
    // Counts the entries of the folder: a missing file must not leave an empty set-aside file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator()), 0);
}

TEST_F(DevicesFileTest, TheAsideNameAlwaysEndsInJsonAndCountsPastTakenNames) {
    std::set<fs::path> taken = {root / "devices-set-aside-2026-01-02-030405.json",
                                root / "devices-set-aside-2026-01-02-030405-2.json"};
    // asideURL asks about taken names through this predicate, so the naming is tested without
    // files on disk.
    const auto exists = [&](const fs::path& p) { return taken.contains(p); };
    // The ending .txt gives way to .json. The plain name and -2 are both taken, so the counter
    // goes on to -3. The file without an ending below finds its first name free and gets no
    // counter.
    EXPECT_EQ(DevicesFile::asideURL(root / "devices.txt", now, exists),
              root / "devices-set-aside-2026-01-02-030405-3.json");
    EXPECT_EQ(DevicesFile::asideURL(root / "other", now, exists),
              root / "other-set-aside-2026-01-02-030405.json");
}

TEST(DevicesFileShownPath, ATildeOnlyForTheWholeHomeFolder) {
    const fs::path file = "/home/owner/.local/share/Velmor/paired-devices.json";
    EXPECT_EQ(DevicesFile::shownPath(file, "/home/owner"), "~/.local/share/Velmor/paired-devices.json");
    // "/home/owne" is a prefix of the text but not a whole folder name. Comparing plain characters
    // would turn the path into "~r/.local/share/Velmor/paired-devices.json".
    EXPECT_EQ(DevicesFile::shownPath(file, "/home/owne"), file.string()) << "a home one letter short";
    EXPECT_EQ(DevicesFile::shownPath(file, "/home/other"), file.string());
    EXPECT_EQ(DevicesFile::shownPath(file, ""), file.string());
}

// The storage half of starting over, over an in-memory store standing in for the keyring.
TEST_F(DevicesFileTest, StartingOverSetsTheFileAsideOnlyForFailuresOfTheFileOrTheIdentity) {
    // One store serves the whole test, so the secrets made by the first start are still there for
    // the later ones.
    auto login = std::make_shared<hostsupport::InMemoryHostSecretStore>();
    HostStoragePlaces places;
    places.dataFolder = url.parent_path();
    places.devicesFile = url;
    places.connectSecretService = [login] { return login; };

    std::vector<std::string> lines;
    // The callback writes to lines by reference, so it has to be taken out before lines goes out
    // of scope; the last statement of the test does that.
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "storage") lines.emplace_back(line);
    });

    // The file opens fine on the retry: nothing moves and nothing is logged about starting over.
    const auto fresh = await(startOverStorage(places, now));
    EXPECT_TRUE(fresh.opened);
    EXPECT_FALSE(fresh.setAside);

    // A file changed behind the host's back: set aside, and the next open starts empty.
    writeFile(R"({"version":1,"devices":[]})");
    // With the earlier lines gone, lines.back() below is a line logged by this call.
    lines.clear();
    const auto changed = await(startOverStorage(places, now));
    // The call that moves the file away reports opened as false. It takes a second call, at the
    // end of this step, to open with the empty place.
    EXPECT_FALSE(changed.opened);
    ASSERT_TRUE(changed.setAside);
    EXPECT_FALSE(fs::exists(url));
    EXPECT_EQ(lines.back(), "the owner started over; paired-devices file set aside: true");
    EXPECT_TRUE(await(startOverStorage(places, now)).opened);

    // A keyring that cannot be read is no failure of the file: nothing is set aside.
    writeFile("{}");
    // The store now throws this keychain error, which startFailure maps to keychain, a failure
    // that does not allow starting over. The file therefore has to stay where it is.
    login->setBeforeCall([](auto, auto) { throw HostStorageError::keychain(2, "locked"); });
    lines.clear();
    const auto locked = await(startOverStorage(places, now));
    EXPECT_FALSE(locked.opened);
    EXPECT_FALSE(locked.setAside);
    EXPECT_TRUE(fs::exists(url));
    EXPECT_EQ(lines.back(), "the owner started over; paired-devices file set aside: false");
    support::captureLogLines({});
}

// A damaged secrets file beside a paired-devices file fails every start the same way: starting over sets both
// aside, unchanged, and the next open starts afresh.
TEST_F(DevicesFileTest, StartingOverAfterADamagedSecretsFileSetsItAsideWithTheDevicesFile) {
    HostStoragePlaces places;
    places.dataFolder = url.parent_path();
    places.devicesFile = url;
    // The secrets file lies in the same data folder as the devices file, and connectSecretService
    // is left at its default here.
    const auto secrets = url.parent_path() / HostSecretsFile::fileName;
    writeFile(R"({"version":1,"devices":[]})");
    std::ofstream(secrets) << "damaged";

    const auto result = await(startOverStorage(places, now));
    EXPECT_FALSE(result.opened);
    ASSERT_TRUE(result.setAside);
    // result.setAside names the devices file; the moved secrets file has to be looked for in the
    // folder.
    EXPECT_EQ(read(*result.setAside), R"({"version":1,"devices":[]})");
    EXPECT_FALSE(fs::exists(secrets));
    std::vector<fs::path> asideSecrets;
    for (const auto& entry : fs::directory_iterator(url.parent_path())) {
        // rfind from position 0 can match only at the start, so this asks whether the name begins
        // with the prefix. The stamp that follows is left out of the comparison.
        if (entry.path().filename().string().rfind("host-secrets-set-aside-", 0) == 0) asideSecrets.push_back(entry);
    }
    // Stops the test unless there is exactly one, since front() on an empty vector is undefined.
    ASSERT_EQ(asideSecrets.size(), 1u);
    EXPECT_EQ(read(asideSecrets.front()), "damaged");
    // The damaged secrets are not taken up again: the next open makes a new identity.
    EXPECT_TRUE(await(openStorage(places)).isNewIdentity);
}

}  // namespace
}  // namespace velmor::hostsystem
