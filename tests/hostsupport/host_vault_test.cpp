// The host vault over two in-memory stores: every situation an open can meet, every error, and the
// interrupted opens (a crash between any two store calls) that must never lose a secret.

#include "kit/hostsupport/host_vault.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/hostsupport/in_memory_host_secret_store.hpp"
#include "kit/support/log.hpp"
#include "tests/support/await.hpp"

namespace velmor::hostsupport {
namespace {

using velmor::testing::await;

namespace fs = std::filesystem;
using transport::ClientIdentity;
using transport::FilePairedDeviceStore;
using transport::PairedDevice;
using transport::PairedDeviceFileError;
using transport::PairedDeviceFileSeal;
using Bytes = std::vector<std::uint8_t>;
using VaultErrorKind = HostVaultError::Kind;
using Op = InMemoryHostSecretStore::Operation;

// The byte n, repeated 32 times, is the raw identity, so the same n gives the same device ID and
// public key on each call, and a test needs distinct values to get distinct devices. device(2) is
// named "Device 2" and carries the time 1'700'000'002 s after the epoch.
PairedDevice device(std::uint8_t n) {
    const auto identity = ClientIdentity::fromRawRepresentation(Bytes(32, n));
    return {identity.deviceID(), "Device " + std::to_string(n), identity.publicKey(),
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + n))};
}

// A simulated crash: not a std::exception, so nothing on the vault's roads swallows it.
struct Crash {};

// The one byte the vault stores under both marker names. Tests compare against it and also plant
// it to make a step look finished.
const Bytes marker{0x01};
// Two 32-byte keys with different fill, so a check can tell which store the key in use came from.
const Bytes loginKey(32, 0xE4);
const Bytes protectedKey(32, 0xC1);

// The stores belong to the fixture and not to the vault. Building a second vault over them
// therefore acts as a restart of the host: it meets whatever the previous open left in both stores
// and on disk.
class Vault : public ::testing::Test {
  protected:
    // Two tests also call this from their loops to get empty stores and a new directory for each
    // round. It leaves putBacks alone, so a loop that checks put-backs has to clear that itself.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmor-vault-XXXXXX").string();
        // mkdtemp replaces the X's in the string it is given, so root can be taken from pattern
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The parent directory does not exist yet. A test that writes the file with a plain
        // ofstream has to create it first, or the stream fails to open without a word.
        url = root / "Velmor" / "paired-devices.json";
        protectedStore = std::make_shared<InMemoryHostSecretStore>();
        login = std::make_shared<InMemoryHostSecretStore>();
    }
    void TearDown() override { fs::remove_all(root); }

    // A null protected store is how a test asks for a vault that has only the login store. The
    // put-back callback holds this fixture, and putBacks gathers reports from each vault made
    // here, so a test with several opens sees them in one list.
    HostVault vault(bool withProtected = true) {
        return HostVault(withProtected ? protectedStore : nullptr, login,
                         [this](HostSecret secret) { putBacks.push_back(secret); });
    }
    // Makes the file without going through the vault, so the stores know nothing of the key. A
    // test has to plant the key itself, or leave it out to get a file nobody can open.
    void writeDevices(const Bytes& key, std::initializer_list<std::uint8_t> devices) const {
        FilePairedDeviceStore store(url, PairedDeviceFileSeal(key));
        for (const auto n : devices) await(store.add(device(n)));
    }
    // A file that does not exist gives an empty string here, not an error.
    std::string fileBytes() const {
        std::ifstream in(url, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Reads through a new device store that is given this key and no other, which shows what the
    // file itself is sealed with, apart from any store an open returned.
    std::vector<PairedDevice> devicesUnder(const Bytes& key) const {
        FilePairedDeviceStore store(url, PairedDeviceFileSeal(key));
        return await(store.allDevices());
    }
    // Any login delete also removes the protected item of the same name, as the login keychain's delete can.
    void cascadeLoginDeletes() {
        // The hook keeps the protected store that is current now. A test that replaces
        // protectedStore or login must call this again afterwards, or the deletes would hit the
        // old store or have no hook at all.
        login->setAfterRemove([store = protectedStore](HostSecret secret) { store->erase(secret); });
    }
    // Only a HostVaultError becomes a kind; store errors, file errors and Crash pass through to
    // the caller. The value returned after a successful open is a filler, and the recorded failure
    // is what fails a test that expects identityMissing.
    VaultErrorKind openFails(HostVault v) {
        try {
            await(v.open(url));
        } catch (const HostVaultError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "the vault opened";
        return VaultErrorKind::identityMissing;
    }

    fs::path root;
    fs::path url;
    std::shared_ptr<InMemoryHostSecretStore> protectedStore;
    std::shared_ptr<InMemoryHostSecretStore> login;
    std::vector<HostSecret> putBacks;
};

// Made on first use and kept for the whole process, so the bytes a test plants and the bytes it
// compares later are the same ones.
const Bytes& identityBytes() {
    static const Bytes bytes = HostIdentityGenerator::make("Velmor Host").serialized();
    return bytes;
}

TEST(HostSecret, RawValuesAreTheAccountNames) {
    // The names are spelled out here so that a changed string fails the test. Items already stored
    // under the old name would no longer be found.
    const std::vector<std::pair<HostSecret, std::string>> table = {
        {HostSecret::identity, "host-identity"},
        {HostSecret::sealKey, "paired-devices-seal"},
        {HostSecret::sealedMarker, "paired-devices-sealed"},
        {HostSecret::identityMovedMarker, "host-identity-moved"},
        {HostSecret::identityBackup, "host-identity-backup"},
        {HostSecret::sealKeyBackup, "paired-devices-seal-backup"},
        {HostSecret::reachKeys, "reach-keys"},
    };
    for (const auto& [secret, raw] : table) {
        EXPECT_EQ(rawValue(secret), raw);
        EXPECT_EQ(hostSecretFromRaw(raw), secret);
    }
    // An unknown or empty name gives no value and does not throw.
    EXPECT_EQ(hostSecretFromRaw("host-identity-old"), std::nullopt);
    EXPECT_EQ(hostSecretFromRaw(""), std::nullopt);
}

TEST(HostKeyStorage, EncodesAsItsRawString) {
    EXPECT_EQ(nlohmann::json(HostKeyStorage::protectedStore), "protected");
    EXPECT_EQ(nlohmann::json(HostKeyStorage::loginKeychain), "loginKeychain");
    EXPECT_EQ(nlohmann::json("protected").get<HostKeyStorage>(), HostKeyStorage::protectedStore);
    // The library's usual enum macro turns an unknown string into the first listed value, so this
    // expects a conversion that refuses such a string with a JSON exception.
    EXPECT_THROW(nlohmann::json("dataProtection").get<HostKeyStorage>(), nlohmann::json::exception);
}

TEST_F(Vault, FirstStartWithAProtectedStoreKeepsEverythingThere) {
    auto v = vault();
    EXPECT_EQ(v.storage(), HostKeyStorage::protectedStore);
    const auto opened = await(v.open(url));
    EXPECT_TRUE(opened.isNewIdentity);
    // Listing the devices must not create the file either, which is why the check for the file
    // comes after it.
    EXPECT_TRUE(await(opened.devices->allDevices()).empty());
    EXPECT_FALSE(fs::exists(url)) << "nothing is saved while there are no devices";

    const auto items = protectedStore->items();
    ASSERT_TRUE(items.contains(HostSecret::sealKey));
    EXPECT_EQ(items.at(HostSecret::sealKey).size(), HostVault::sealKeyBytes);
    EXPECT_EQ(items.at(HostSecret::sealedMarker), marker);
    EXPECT_EQ(items.at(HostSecret::identityMovedMarker), marker);
    EXPECT_EQ(items.at(HostSecret::identity), opened.identity.serialized());
    // The four are the seal key, the identity and one marker for each.
    EXPECT_EQ(items.size(), 4u) << "no backup is left behind";
    EXPECT_TRUE(login->items().empty());
}

TEST_F(Vault, FirstStartWithoutAProtectedStoreUsesTheLoginStoreAndNoMarkers) {
    auto v = vault(false);
    EXPECT_EQ(v.storage(), HostKeyStorage::loginKeychain);
    const auto opened = await(v.open(url));
    EXPECT_TRUE(opened.isNewIdentity);
    const auto items = login->items();
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at(HostSecret::identity), opened.identity.serialized());
    EXPECT_EQ(items.at(HostSecret::sealKey).size(), 32u);
    // Looking at the calls as well as the items means that even a read of a marker fails the test,
    // not just a stored one.
    for (const auto& call : login->calls()) {
        EXPECT_NE(call.secret, HostSecret::sealedMarker);
        EXPECT_NE(call.secret, HostSecret::identityMovedMarker);
    }

    // The second start finds both and changes nothing.
    login->clearCalls();
    const auto again = await(vault(false).open(url));
    EXPECT_FALSE(again.isNewIdentity);
    EXPECT_EQ(again.identity.fingerprint(), opened.identity.fingerprint());
    EXPECT_EQ(login->items(), items);
    // Equal items alone would not notice a write of the same bytes; allowing nothing but reads
    // does.
    for (const auto& call : login->calls()) EXPECT_EQ(call.operation, Op::read);
}

// The login key is needed one last time to open the file. The vault then seals it with a key it
// made itself, so the old key is not carried over into the protected store.
TEST_F(Vault, ALoginSealKeyMovesOnceAndTheFileIsResealedWithTheNewKey) {
    writeDevices(loginKey, {1, 2});
    login->set(HostSecret::sealKey, loginKey);
    login->set(HostSecret::identity, identityBytes());
    const auto before = fileBytes();

    const auto opened = await(vault().open(url));
    EXPECT_FALSE(opened.isNewIdentity);
    EXPECT_EQ(await(opened.devices->allDevices()).size(), 2u);
    EXPECT_NE(fileBytes(), before) << "the file is rewritten";

    auto items = protectedStore->items();
    const Bytes newKey = items.at(HostSecret::sealKey);
    EXPECT_NE(newKey, loginKey);
    EXPECT_EQ(items.at(HostSecret::sealedMarker), marker);
    EXPECT_EQ(items.at(HostSecret::identity), identityBytes());
    EXPECT_EQ(items.at(HostSecret::identityMovedMarker), marker);
    EXPECT_FALSE(items.contains(HostSecret::sealKeyBackup));
    EXPECT_FALSE(items.contains(HostSecret::identityBackup));
    EXPECT_TRUE(login->items().empty()) << "the login key and identity are gone";
    EXPECT_EQ(devicesUnder(newKey).size(), 2u) << "sealed with the new key alone";
    EXPECT_TRUE(putBacks.empty());

    // A second open takes the settled road and changes nothing.
    const auto file = fileBytes();
    // Drops the calls of the first open, which did write, so that the check below covers the
    // second open alone.
    protectedStore->clearCalls();
    const auto again = await(vault().open(url));
    EXPECT_EQ(again.identity.fingerprint(), opened.identity.fingerprint());
    EXPECT_EQ(fileBytes(), file);
    EXPECT_EQ(protectedStore->items(), items);
    for (const auto& call : protectedStore->calls()) EXPECT_EQ(call.operation, Op::read);
}

TEST_F(Vault, ALoginIdentityIsMovedReadBackAndItsLoginCopyRemoved) {
    login->set(HostSecret::identity, identityBytes());
    const auto opened = await(vault().open(url));
    EXPECT_FALSE(opened.isNewIdentity);
    EXPECT_EQ(opened.identity.serialized(), identityBytes());
    EXPECT_EQ(protectedStore->items().at(HostSecret::identity), identityBytes());
    EXPECT_EQ(protectedStore->items().at(HostSecret::identityMovedMarker), marker);
    EXPECT_FALSE(login->items().contains(HostSecret::identity));
    // Read back after the add, before the login copy went.
    const auto calls = protectedStore->calls();
    // This list holds the calls of the protected store only, so the next entry after the add must
    // be the read of the same secret. That a bad read-back keeps the login copy is the subject of
    // the next test.
    const auto add =
        std::find(calls.begin(), calls.end(), InMemoryHostSecretStore::Call{Op::add, HostSecret::identity});
    ASSERT_NE(add, calls.end());
    EXPECT_EQ(*(add + 1), (InMemoryHostSecretStore::Call{Op::read, HostSecret::identity}));
}

TEST_F(Vault, AMovedIdentityThatReadsBackDifferentlyIsUnreadable) {
    login->set(HostSecret::identity, identityBytes());
    protectedStore->setBeforeCall([this](Op op, HostSecret secret) {
        // The vault first reads an empty slot, and that read must stay untouched or the move would
        // not begin. Only once the add has filled the slot does a read find the bytes swapped for
        // 1, 2, 3.
        if (op == Op::read && secret == HostSecret::identity && protectedStore->items().contains(secret)) {
            protectedStore->set(secret, Bytes{1, 2, 3});
        }
    });
    EXPECT_EQ(openFails(vault()), VaultErrorKind::unreadableIdentity);
    EXPECT_TRUE(login->items().contains(HostSecret::identity)) << "the login copy stays";
}

TEST_F(Vault, ALoginDeleteThatTakesTheProtectedCopyPutsItBackOnce) {
    for (const auto secret : {HostSecret::identity, HostSecret::sealKey}) {
        SCOPED_TRACE(std::string(rawValue(secret)));
        // Each round needs stores without the repairs of the round before, and the delete hook set
        // further down has to see these new stores.
        SetUp();
        putBacks.clear();
        writeDevices(protectedKey, {1});
        protectedStore->set(HostSecret::sealKey, protectedKey);
        protectedStore->set(HostSecret::sealedMarker, marker);
        protectedStore->set(HostSecret::identity, identityBytes());
        protectedStore->set(HostSecret::identityMovedMarker, marker);
        // A stray login copy of one secret, with the primary's bytes.
        login->set(secret, secret == HostSecret::identity ? identityBytes() : protectedKey);
        cascadeLoginDeletes();

        const auto opened = await(vault().open(url));
        // Comparing the whole list checks two things: the right secret was reported, and it was
        // reported once.
        EXPECT_EQ(putBacks, std::vector<HostSecret>{secret});
        EXPECT_EQ(await(opened.devices->allDevices()).size(), 1u);
        EXPECT_EQ(opened.identity.serialized(), identityBytes());
        const auto items = protectedStore->items();
        EXPECT_EQ(items.at(HostSecret::sealKey), protectedKey);
        EXPECT_EQ(items.at(HostSecret::identity), identityBytes());
        EXPECT_EQ(items.size(), 4u) << "the backup is dropped";
        EXPECT_TRUE(login->items().empty());
        TearDown();
    }
}

TEST_F(Vault, APutBackThatFailsIsProtectedItemRemovedNamingTheSecret) {
    protectedStore->set(HostSecret::sealKey, protectedKey);
    protectedStore->set(HostSecret::sealedMarker, marker);
    login->set(HostSecret::sealKey, protectedKey);
    cascadeLoginDeletes();
    // The backup is written; the put-back of the key itself is refused.
    protectedStore->setBeforeCall([](Op op, HostSecret secret) {
        // The backup goes in under its own name, so it is not refused. After the login delete has
        // taken the key, that backup is the only copy left in either store.
        if (op == Op::add && secret == HostSecret::sealKey) throw InMemorySecretStoreError("refused");
    });
    try {
        await(vault().open(url));
        FAIL() << "opened";
    } catch (const HostVaultError& error) {
        // Comparing whole errors checks the named secret along with the kind.
        EXPECT_EQ(error, HostVaultError(VaultErrorKind::protectedItemRemoved, HostSecret::sealKey));
    }
    // The callback reports a put-back that worked, so a refused one leaves the list empty. The
    // later open adds the single entry expected at the end.
    EXPECT_TRUE(putBacks.empty());

    // The backup outlived the failure; the next open restores the key from it.
    protectedStore->setBeforeCall({});
    const auto opened = await(vault().open(url));
    EXPECT_EQ(protectedStore->items().at(HostSecret::sealKey), protectedKey);
    EXPECT_FALSE(protectedStore->items().contains(HostSecret::sealKeyBackup));
    EXPECT_EQ(putBacks, std::vector<HostSecret>{HostSecret::sealKey});
}

TEST_F(Vault, ALoginCopyThatDiffersFromThePrimaryIsKept) {
    writeDevices(protectedKey, {1});
    protectedStore->set(HostSecret::sealKey, protectedKey);
    protectedStore->set(HostSecret::sealedMarker, marker);
    protectedStore->set(HostSecret::identity, identityBytes());
    protectedStore->set(HostSecret::identityMovedMarker, marker);
    // Same display name as the primary, but a newly generated identity with other bytes, so
    // neither login item matches its protected counterpart.
    const Bytes otherIdentity = HostIdentityGenerator::make("Velmor Host").serialized();
    login->set(HostSecret::sealKey, loginKey);
    login->set(HostSecret::identity, otherIdentity);

    std::vector<std::string> lines;
    support::captureLogLines(
        [&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
    const auto opened = await(vault().open(url));
    // The capture refers to the local vector, so it has to be taken off before the test ends.
    support::captureLogLines({});
    EXPECT_EQ(login->items().at(HostSecret::sealKey), loginKey);
    EXPECT_EQ(login->items().at(HostSecret::identity), otherIdentity);
    for (const auto& call : login->calls()) EXPECT_NE(call.operation, Op::remove);
    // One line for the seal key and one for the identity; any other line logged during the open
    // would break this count.
    EXPECT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_NE(line.find("kept the login copy"), std::string::npos) << line;
}

TEST_F(Vault, ASealKeyOfTheWrongLengthFailsBeforeTheFileIsTouched) {
    const std::string garbage = "not a devices file";
    fs::create_directories(url.parent_path());
    std::ofstream(url) << garbage;
    // 31 bytes in the primary store (with and without a protected store), then in the login store while the
    // seal still has to move.
    for (int round = 0; round < 3; ++round) {
        // Round 0 puts 31 bytes in the protected store, round 1 puts 31 in the login store with no
        // protected store, and round 2 puts 33 in the login store beside an empty protected one.
        // Both sides of the required 32 are covered.
        protectedStore = std::make_shared<InMemoryHostSecretStore>();
        login = std::make_shared<InMemoryHostSecretStore>();
        if (round == 0) protectedStore->set(HostSecret::sealKey, Bytes(31, 7));
        if (round == 1) login->set(HostSecret::sealKey, Bytes(31, 7));
        if (round == 2) login->set(HostSecret::sealKey, Bytes(33, 7));
        EXPECT_EQ(openFails(vault(round != 1)), VaultErrorKind::unreadableSealKey) << round;
        EXPECT_EQ(fileBytes(), garbage);
        // The key is checked before an identity is made, so a failed open leaves no identity in
        // either store.
        EXPECT_FALSE(protectedStore->items().contains(HostSecret::identity));
        EXPECT_FALSE(login->items().contains(HostSecret::identity));
    }
}

TEST_F(Vault, AFileWithoutAnyKeyIsSealKeyMissing) {
    writeDevices(protectedKey, {1});
    EXPECT_EQ(openFails(vault(true)), VaultErrorKind::sealKeyMissing);
    EXPECT_EQ(openFails(vault(false)), VaultErrorKind::sealKeyMissing);
    // Settled (marker present) with no protected key: missing too, even when the login store has one.
    protectedStore->set(HostSecret::sealedMarker, marker);
    login->set(HostSecret::sealKey, protectedKey);
    EXPECT_EQ(openFails(vault(true)), VaultErrorKind::sealKeyMissing);
    EXPECT_FALSE(protectedStore->items().contains(HostSecret::sealKey)) << "no new key over an existing file";
}

// Devices in the file show that the host had an identity before. The vault reports the loss and
// does not make a new identity over them, and the stores must come out exactly as they went in,
// without even a moved marker.
TEST_F(Vault, DevicesButNoIdentityWriteNothing) {
    for (const bool withProtected : {true, false}) {
        SCOPED_TRACE(withProtected);
        SetUp();
        writeDevices(protectedKey, {1, 2});
        // Bound after SetUp, since that replaces both pointers.
        auto& primary = withProtected ? protectedStore : login;
        primary->set(HostSecret::sealKey, protectedKey);
        if (withProtected) protectedStore->set(HostSecret::sealedMarker, marker);
        const auto itemsBefore = primary->items();
        EXPECT_EQ(openFails(vault(withProtected)), VaultErrorKind::identityMissing);
        EXPECT_EQ(primary->items(), itemsBefore);
        EXPECT_FALSE(login->items().contains(HostSecret::identity));
        TearDown();
    }
}

TEST_F(Vault, AnUnparsableIdentityIsUnreadable) {
    login->set(HostSecret::identity, Bytes{0x01, 0x02});
    EXPECT_EQ(openFails(vault(false)), VaultErrorKind::unreadableIdentity);
    login->erase(HostSecret::identity);
    login->set(HostSecret::identity, Bytes{0x01, 0x02});
    EXPECT_EQ(openFails(vault(true)), VaultErrorKind::unreadableIdentity) << "the login copy being moved";
    // The bytes are parsed before they are added, so a broken login copy does not reach the
    // protected store.
    EXPECT_FALSE(protectedStore->items().contains(HostSecret::identity));
}

TEST_F(Vault, AFileThatCannotBeResealedIsCouldNotSealAndKeepsTheNewKey) {
    writeDevices(loginKey, {1});
    login->set(HostSecret::sealKey, loginKey);
    login->set(HostSecret::identity, identityBytes());
    const auto before = fileBytes();
    // Every file write now fails (root ignores permissions; the size limit holds for root too).
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    // Only the soft limit is lowered, because a process without privileges may raise that again up
    // to the hard limit. It holds for the whole process, so nothing but the open runs until it is
    // restored.
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    const auto kind = openFails(vault());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(kind, VaultErrorKind::couldNotSeal);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(protectedStore->items().contains(HostSecret::sealKey)) << "left for the next open";
    // Without the marker the next open still takes the move as unfinished. The file is still
    // sealed with the login key, so that key has to stay until the reseal succeeds.
    EXPECT_FALSE(protectedStore->items().contains(HostSecret::sealedMarker));
    EXPECT_EQ(login->items().at(HostSecret::sealKey), loginKey);

    // The next open continues from there.
    const auto opened = await(vault().open(url));
    EXPECT_EQ(await(opened.devices->allDevices()).size(), 1u);
    EXPECT_FALSE(login->items().contains(HostSecret::sealKey));
}

TEST_F(Vault, StoreAndFileErrorsArePassedOnUnchanged) {
    protectedStore->setBeforeCall([](Op op, HostSecret) {
        if (op == Op::read) throw InMemorySecretStoreError("locked");
    });
    EXPECT_THROW(await(vault().open(url)), InMemorySecretStoreError);
    protectedStore->setBeforeCall({});

    fs::create_directories(url.parent_path());
    std::ofstream(url) << "{}";
    // With a valid key and the marker in place the open gets as far as reading the file, so the
    // error comes from the file and not from the key.
    protectedStore->set(HostSecret::sealKey, protectedKey);
    protectedStore->set(HostSecret::sealedMarker, marker);
    EXPECT_THROW(await(vault().open(url)), PairedDeviceFileError);
    EXPECT_FALSE(protectedStore->items().contains(HostSecret::identity)) << "the identity waits for the file";
}

// The stores as an earlier run may leave them, and what every open must still give back.
struct Scenario {
    const char* name;
    std::function<void(InMemoryHostSecretStore& protectedStore, InMemoryHostSecretStore& login)> stores;
    // The key that seals the file before the first open; it has to match the key planted by the
    // stores function, or no open could succeed.
    Bytes fileKey;
};

// Each round starts from the same state and crashes one store call later than the round before. A
// normal open must then recover both secrets, and a third open must find that state still good.
TEST_F(Vault, AnOpenInterruptedAtAnyStoreCallLosesNoSecret) {
    const std::vector<Scenario> scenarios = {
        {"stray login copies",
         [](InMemoryHostSecretStore& p, InMemoryHostSecretStore& l) {
             p.set(HostSecret::sealKey, protectedKey);
             p.set(HostSecret::sealedMarker, marker);
             p.set(HostSecret::identity, identityBytes());
             p.set(HostSecret::identityMovedMarker, marker);
             l.set(HostSecret::sealKey, protectedKey);
             l.set(HostSecret::identity, identityBytes());
         },
         protectedKey},
        {"everything still in the login store",
         [](InMemoryHostSecretStore&, InMemoryHostSecretStore& l) {
             l.set(HostSecret::sealKey, loginKey);
             l.set(HostSecret::identity, identityBytes());
         },
         loginKey},
    };
    for (const auto& scenario : scenarios) {
        // No upper bound is needed: the loop ends with the first round whose open finishes without
        // reaching its crash. If an open makes 12 calls, numbered 0 to 11, rounds 0 to 11 crash
        // and round 12 is the last.
        for (int crashAt = 0;; ++crashAt) {
            SCOPED_TRACE(std::string(scenario.name) + ", crash at call " + std::to_string(crashAt));
            fs::remove_all(root);
            writeDevices(scenario.fileKey, {1, 2});
            protectedStore = std::make_shared<InMemoryHostSecretStore>();
            login = std::make_shared<InMemoryHostSecretStore>();
            scenario.stores(*protectedStore, *login);
            // Set on the stores made for this round. With it, removing a login copy also takes the
            // protected one, so a crash right after that delete leaves the backup as the only
            // copy.
            cascadeLoginDeletes();

            // Both stores share this counter, so calls are numbered across the two in the order
            // they happen. With crashAt at 2, calls 0 and 1 go through and the third throws,
            // whichever store it is made on.
            auto calls = std::make_shared<int>(0);
            auto crash = [calls, crashAt](Op, HostSecret) {
                if ((*calls)++ == crashAt) throw Crash{};
            };
            protectedStore->setBeforeCall(crash);
            login->setBeforeCall(crash);
            bool crashed = false;
            try {
                await(vault().open(url));
            } catch (const Crash&) {
                crashed = true;
            }
            // The hooks must go before the next open. In the last round the counter has just
            // reached crashAt, so the very next store call would throw.
            protectedStore->setBeforeCall({});
            login->setBeforeCall({});

            const auto opened = await(vault().open(url));
            EXPECT_EQ(opened.identity.serialized(), identityBytes());
            EXPECT_FALSE(opened.isNewIdentity);
            // Two devices prove that a key able to open the file survived, whether it is the old
            // one or a new one.
            EXPECT_EQ(await(opened.devices->allDevices()).size(), 2u);
            const auto settled = await(vault().open(url));
            EXPECT_EQ(await(settled.devices->allDevices()).size(), 2u);
            EXPECT_TRUE(login->items().empty());
            EXPECT_FALSE(protectedStore->items().contains(HostSecret::sealKeyBackup));
            EXPECT_FALSE(protectedStore->items().contains(HostSecret::identityBackup));
            // Placed after the checks so that the round without a crash is held to the same
            // results.
            if (!crashed) break;
        }
    }
}

}  // namespace
}  // namespace velmor::hostsupport
