// Where the host's secrets go: the store choice, the private secrets file, and a run with no session bus.

#include "apps/host/system/storage/host_keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/storage/host_secrets_file.hpp"
#include "apps/host/system/storage/host_storage_error.hpp"
#include "apps/host/system/storage/open_storage.hpp"
#include "apps/host/system/storage/start_failure.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"
#include "tests/support/await.hpp"

namespace velmor::hostsystem {
namespace {

using velmor::testing::await;

namespace fs = std::filesystem;
using hostsupport::HostKeyStorage;
using hostsupport::HostSecret;
using Bytes = std::vector<std::uint8_t>;
using Choice = HostKeychain::Choice;

class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmor-secrets-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    // Removes the folder with all that a test left in it. Objects declared after this one are
    // destroyed before it, so they may still use the path.
    ~TemporaryFolder() { fs::remove_all(path); }
    fs::path path;
};

// Sets environment variables for one test and puts the old values back.
class Environment {
  public:
    void set(const char* name, std::optional<std::string> value) {
        // Only the first change of a name saves its value, so setting a name twice still restores
        // what was there before the test. The old value is copied at once because setenv and
        // unsetenv may invalidate getenv's pointer.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    // The value before the first change; none means the variable was unset and must be unset
    // again, not left empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HostKeychainChoice, TheFileThenTheSecretServiceThenANewFileOnlyWithoutDevices) {
    struct Row {
        bool fileExists, serviceAnswers, devicesExist;
        Choice choice;
    };
    // An existing file wins whatever else is there, then a secret service that answers. With
    // neither, paired devices decide: none allows a new file, otherwise the result is unreachable.
    const std::vector<Row> table = {
        {true, true, true, Choice::existingFile},    {true, false, true, Choice::existingFile},
        {true, false, false, Choice::existingFile},  {false, true, true, Choice::secretService},
        {false, true, false, Choice::secretService}, {false, false, false, Choice::newFile},
        {false, false, true, Choice::unreachable},
    };
    for (const auto& row : table) {
        EXPECT_EQ(HostKeychain::choose(row.fileExists, row.serviceAnswers, row.devicesExist), row.choice)
            << row.fileExists << row.serviceAnswers << row.devicesExist;
    }
}

TEST(HostSecretsFile, KeepsItemsPrivatelyAndNeverReplacesOne) {
    TemporaryFolder folder;
    const auto path = folder.path / "Velmor" / HostSecretsFile::fileName;
    HostSecretsFile store(path);
    EXPECT_EQ(store.read(HostSecret::identity), std::nullopt);
    EXPECT_FALSE(store.contains(HostSecret::identity));
    store.remove(HostSecret::identity);  // absent: no error
    EXPECT_FALSE(fs::exists(path)) << "nothing written for nothing";

    const Bytes key(32, 0xAB);
    store.add(key, HostSecret::sealKey);
    EXPECT_EQ(store.read(HostSecret::sealKey), key);
    EXPECT_TRUE(store.contains(HostSecret::sealKey));
    try {
        // A second add for the same secret must fail with EEXIST and leave the first value in
        // place; a caller that wants to replace one removes it first.
        store.add(Bytes{1}, HostSecret::sealKey);
        FAIL() << "added over an existing item";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::keychain);
        EXPECT_EQ(error.code(), EEXIST);
        // The key is 32 bytes of 0xAB, so a message that printed it in hex would contain abab.
        EXPECT_EQ(std::string(error.what()).find("abab"), std::string::npos);
    }
    EXPECT_EQ(HostSecretsFile(path).read(HostSecret::sealKey), key) << "unchanged, and read by a new store";

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. 0600 lets the owner alone read and write the file, and
    // 0700 below keeps other users out of its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    store.remove(HostSecret::sealKey);
    EXPECT_EQ(store.read(HostSecret::sealKey), std::nullopt);

    // The JSON is well formed but the item's text is not. Reading must throw instead of giving
    // none, since none would look like a first start.
    std::ofstream(path, std::ios::trunc) << "{\"version\":1,\"items\":{\"host-identity\":\"***\"}}";
    try {
        store.read(HostSecret::identity);
        FAIL() << "a damaged file is no empty store";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::secretsFile);
        EXPECT_EQ(startFailure(std::current_exception()), StartFailure::secretsFileDamaged);
    }
}

// Sixteen times, a child saves in a loop until SIGKILL ends it at an arbitrary point, perhaps in
// the middle of a save. The rounds share one path, so a later child starts from what the killed
// one before it left.
TEST(HostSecretsFile, AlwaysLoadsAfterASavingChildIsKilled) {
    TemporaryFolder folder;
    const auto path = folder.path / "Velmor" / HostSecretsFile::fileName;
    for (int round = 0; round < 16; ++round) {
        int ticks[2];
        ASSERT_EQ(::pipe(ticks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit or the kill, never by returning, so it runs neither the
        // rest of the tests nor the destructor that deletes the shared folder.
        if (child == 0) {
            ::close(ticks[0]);
            try {
                HostSecretsFile store(path);
                for (std::uint32_t i = 0;; ++i) {
                    const auto secret = (i % 2) ? HostSecret::identity : HostSecret::sealKey;
                    // add refuses an item that exists, including one left by an earlier round, so
                    // remove comes first.
                    store.remove(secret);
                    // Sizes go up and down between 1 and 3000 bytes: i = 1 gives 98, i = 31 gives
                    // 1 + 3007 % 3000 = 8. A later file can thus be shorter than the one before.
                    store.add(Bytes(1 + (i * 97) % 3000, static_cast<std::uint8_t>(i)), secret);
                    const char tick = 1;
                    if (::write(ticks[1], &tick, 1) != 1) ::_exit(3);
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        ::close(ticks[1]);
        // The number of saves awaited runs 1, 2, 3, 4 and starts again, which shifts the moment of
        // the kill.
        for (int saves = 0; saves < 1 + round % 4; ++saves) {
            char tick = 0;
            // The parent has closed its own write end, so a child that died makes read return 0
            // instead of blocking.
            ASSERT_EQ(::read(ticks[0], &tick, 1), 1) << "the saving child stopped early";
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ticks[0]);
        // Ending by a signal shows the child was still saving; exit 2 or 3 would mean a failed
        // save or tick.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

        HostSecretsFile reopened(path);
        // Only loading is checked, not the values: the kill may fall between remove and add, so
        // either item may be absent.
        EXPECT_NO_THROW(reopened.read(HostSecret::identity));
        EXPECT_NO_THROW(reopened.read(HostSecret::sealKey));
    }
}

// One run with no session bus known: the secrets go to a new file (said at error level, with its path);
// once devices are paired and the file is gone, the run refuses instead of making new secrets.
TEST(HostKeychainWithoutASessionBus, UsesANewFileOnlyWhileNoDevicesArePaired) {
    TemporaryFolder folder;
    Environment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Without an address D-Bus clients try the socket named bus in XDG_RUNTIME_DIR, so that is
    // pointed at an empty folder too. The data and home folders move as well, to keep the user's
    // own files out of the test.
    environment.set("XDG_RUNTIME_DIR", (folder.path / "runtime").string());
    environment.set("XDG_DATA_HOME", (folder.path / "data").string());
    environment.set("HOME", (folder.path / "home").string());
    fs::create_directories(folder.path / "runtime");

    std::vector<std::pair<support::LogLevel, std::string>> lines;
    support::captureLogLines([&](support::LogLevel level, std::string_view category, std::string_view line) {
        if (category == "storage") lines.emplace_back(level, std::string(line));
    });
    std::optional<HostKeyStorage> storage;
    auto opened = await(openStorage(HostStoragePlaces::live(), [&](HostKeyStorage s) { storage = s; }));
    // The capture refers to lines, so it ends before lines does; the later starts add nothing to
    // the list.
    support::captureLogLines({});

    const auto secretsFile = folder.path / "data" / "Velmor" / "host-secrets.json";
    EXPECT_EQ(storage, HostKeyStorage::loginKeychain);
    EXPECT_TRUE(opened.isNewIdentity);
    EXPECT_TRUE(fs::exists(secretsFile));
    EXPECT_EQ(HostSecretsFile(secretsFile).read(HostSecret::identity), opened.identity.serialized());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, support::LogLevel::error);
    EXPECT_NE(lines[0].second.find(secretsFile.string()), std::string::npos) << lines[0].second;
    EXPECT_EQ(lines[1].second, "protected key storage is NOT active: this computer has no protected keyring");
    EXPECT_EQ(lines[2].second, "the identity and the seal key are in " + secretsFile.string());

    // A second start takes the file, and stays with it once devices are paired.
    auto again = await(openStorage(HostStoragePlaces::live()));
    // An equal fingerprint shows the identity was read from the file and not made anew.
    EXPECT_EQ(again.identity.fingerprint(), opened.identity.fingerprint());

    // Paired devices, and the secrets file gone: no new secrets.
    {
        const auto identity = transport::ClientIdentity::fromRawRepresentation(Bytes(32, 5));
        asio::io_context io;
        asio::co_spawn(io, again.devices->add({identity.deviceID(), "Phone", identity.publicKey(), {}}),
                       [](std::exception_ptr) {});
        // run returns when the add has finished, so the device is stored before the secrets file
        // goes.
        io.run();
    }
    fs::remove(secretsFile);
    try {
        await(openStorage(HostStoragePlaces::live()));
        FAIL() << "opened";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::noKeyring);
        EXPECT_EQ(startFailure(std::current_exception()), StartFailure::noKeyring);
        EXPECT_NE(std::string(error.what()).find(support::shownPath(secretsFile)), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(secretsFile)) << "no new secrets beside paired devices";
}

TEST(HostKeychainChoice, AKeyringThatCannotKeepItemsLeavesANewFileOrTheKeyMissing) {
    struct Case {
        const char* name;
        bool devicesExist;
        std::optional<StartFailure> failure;  // none: a new secrets file
    };
    const Case cases[] = {
        {"no device paired yet", false, std::nullopt},
        {"devices paired, their key in no keyring here", true, StartFailure::devicesKeyMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        HostStoragePlaces places;
        places.dataFolder = folder.path / "Velmor";
        places.devicesFile = folder.path / "Velmor" / "paired-devices.json";
        if (c.devicesExist) {
            fs::create_directories(*places.dataFolder);
            std::ofstream(*places.devicesFile) << "{}";
        }
        // This keyring can be reached but keeps nothing. With devices paired that gives
        // devicesKeyMissing, where the run with no session bus gives noKeyring.
        places.connectSecretService = []() -> std::shared_ptr<hostsupport::HostSecretStore> {
            throw HostStorageError::cannotStore(0, "the keyring refused to keep an item");
        };
        const auto file = *places.dataFolder / HostSecretsFile::fileName;
        try {
            const auto chosen = HostKeychain::vault(places);
            EXPECT_FALSE(c.failure) << "chose a store";
            EXPECT_EQ(chosen.place, HostKeychain::Place::secretsFile);
            EXPECT_EQ(chosen.secretsFile, file);
        } catch (...) {
            EXPECT_EQ(startFailure(std::current_exception()), c.failure);
            EXPECT_FALSE(fs::exists(file)) << "no new secrets beside paired devices";
        }
    }
}

TEST(HostKeychainWithoutASessionBus, NoDataFolderIsNoApplicationSupportDirectory) {
    HostStoragePlaces places;
    // dataFolder stays unset, so there is nowhere to put a secrets file and vault throws instead
    // of choosing a store.
    places.devicesFile = "/nonexistent/paired-devices.json";
    try {
        HostKeychain::vault(places);
        FAIL() << "chose a store";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::noApplicationSupportDirectory);
    }
}

}  // namespace
}  // namespace velmor::hostsystem
