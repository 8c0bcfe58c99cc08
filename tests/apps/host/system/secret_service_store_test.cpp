// The host's storage over a real Secret Service: gnome-keyring on a private session bus.

#include "apps/host/system/storage/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <libsecret/secret.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/storage/host_storage_error.hpp"
#include "apps/host/system/storage/open_storage.hpp"
#include "apps/host/system/storage/reach_keychain.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/support/await.hpp"

// libsecret 0.20 leaks a few bytes in the asynchronous set-up of every item object a search makes
// (secret_item_new_for_dbus_path); nothing of ours is hidden by naming that one function. GLib has no frame
// pointers, so the allocation stacks are unwound the slow way for the name to be seen.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer drops a leak when a frame of its allocation stack matches the pattern after
    // `leak:`, so leaks that do not pass through this function are still reported.
    return "leak:secret_item_new_for_dbus_path\n";
}
// The sanitizer's runtime finds this hook by its unmangled name while it starts, hence the C
// linkage. ASAN_OPTIONS in the environment still overrides what it returns.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace velmor::hostsystem {
namespace {

using velmor::testing::await;

namespace fs = std::filesystem;
using hostsupport::HostKeyStorage;
using hostsupport::HostSecret;
using Bytes = std::vector<std::uint8_t>;

// Two lowercase digits a byte, leading zero kept (0x0a gives "0a"), because the result is compared
// as text with the fingerprint another process prints.
std::string hex(const transport::CertificateFingerprint& fingerprint) {
    std::string text;
    char digits[3];
    for (const auto byte : fingerprint.bytes()) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// The labels of the items of the host's schema, by account, read without unlocking anything.
std::map<std::string, std::string> itemLabels() {
    // SECRET_SCHEMA_NONE makes libsecret match the schema's name as well as the attributes, so
    // items of other schemas are not found. The entry with a null name ends the attribute list.
    static const SecretSchema schema = {
        "com.dalvon.velmor.host",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    std::map<std::string, std::string> labels;
    GError* error = nullptr;
    // Neither SECRET_SEARCH_UNLOCK nor SECRET_SEARCH_LOAD_SECRETS is passed, so the search raises
    // no prompt and also answers for a locked collection. The last nullptr ends the name and value
    // pairs.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               "com.dalvon.velmor.host", nullptr);
    EXPECT_EQ(error, nullptr);
    if (error) g_error_free(error);
    for (GList* at = items; at; at = at->next) {
        auto* item = SECRET_RETRIEVABLE(at->data);
        GHashTable* attributes = secret_retrievable_get_attributes(item);
        gchar* label = secret_retrievable_get_label(item);
        // The account string belongs to the attribute table, so it is copied into the map before
        // the table is released. Two items with the same account would share one entry here;
        // itemCollections() lists them separately.
        labels[static_cast<const char*>(g_hash_table_lookup(attributes, "account"))] = label;
        g_free(label);
        g_hash_table_unref(attributes);
    }
    // The search hands over both the list and a reference on each item, so both are released.
    g_list_free_full(items, g_object_unref);
    return labels;
}

// Where each of the host's items is, as (account, collection name) pairs in order, read without unlocking.
std::vector<std::pair<std::string, std::string>> itemCollections() {
    std::vector<std::pair<std::string, std::string>> places;
    GError* error = nullptr;
    ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(service, nullptr);
    if (!service) return places;
    // The table gets no destroy functions because its keys and values are string literals;
    // releasing it frees the table alone.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>("com.dalvon.velmor.host"));
    // With no schema given, the service attribute alone selects the items, whatever schema name
    // they carry. The plain search is used here because it yields SecretItem proxies, whose object
    // path tells the collection.
    GList* items =
        secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr);
    if (error) g_error_free(error);
    for (GList* at = items; at; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        // An item's path ends in its collection and then its own name: ".../collection/login/3" is
        // first cut to ".../collection/login", and what follows the last slash of that is "login".
        const auto folder = path.substr(0, path.rfind('/'));
        places.emplace_back(static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account")),
                            folder.substr(folder.rfind('/') + 1));
        g_hash_table_unref(itemAttributes);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    // The order of search results is not fixed, so the pairs are sorted to compare equal with a
    // literal list. Duplicates stay in and make such a comparison fail.
    std::sort(places.begin(), places.end());
    return places;
}

// One private bus for the whole program (GLib keeps the first session bus a process connects to), and a
// fresh gnome-keyring on it for every test.
class SecretService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The bus must exist before its address can be exported, and the address must be exported
        // before GLib first connects in this process, or GLib would keep the user's own bus.
        bus = new testing::SessionBus();
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME"}) {
            // A variable that was not set gets no entry, which tells TearDownTestSuite to unset it
            // rather than restore an empty value. XDG_DATA_HOME is saved here too because
            // freshDataFolder() changes it later.
            if (const char* old = std::getenv(name)) saved[name] = old;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME"}) {
            if (saved.contains(name))
                ::setenv(name, saved[name].c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    void SetUp() override {
        // Starting a keyring for each test keeps one test's items, locks and default collection
        // from reaching the next.
        keyring = std::make_unique<testing::GnomeKeyring>(*bus);
        freshDataFolder();
    }
    // The keyring was built on the suite's bus, so it goes first, while that bus still exists. A
    // test may have left the pointer null, and reset() then does nothing.
    void TearDown() override { keyring.reset(); }

    // A new data folder for what follows, as a new user's.
    void freshDataFolder() {
        std::string pattern = (bus->folder() / "data-XXXXXX").string();
        // mkdtemp replaces the six X's inside `pattern` itself, so the string holds the real
        // folder name only after this call. A repeated call within one test gives a different
        // folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data = pattern;
        ::setenv("XDG_DATA_HOME", data.string().c_str(), 1);
    }

    // Runs the storage opening in a process of its own; its one-line answer.
    std::string openInAnotherProcess() {
        // The child is given the same data folder as this process, so it meets the same devices
        // file and secrets file; its output lands there as well.
        const auto output = data / "child.out";
        auto child = testing::ChildProcess::spawn({VELMOR_OPEN_STORAGE_CHILD},
                                                  {"XDG_DATA_HOME=" + data.string()}, std::nullopt, output);
        // Waiting for the exit first means the output is complete when it is read. A bad exit is
        // recorded without stopping, and the caller's comparison then runs on whatever was
        // printed.
        EXPECT_EQ(child->waitForExit(std::chrono::seconds(120)), 0);
        std::ifstream in(output);
        for (std::string line; std::getline(in, line);) {
            // Lines without the prefix are skipped. "answer: " is 8 characters long, so "answer:
            // ab12 1 0" comes back as "ab12 1 0".
            if (line.rfind("answer: ", 0) == 0) return line.substr(8);
        }
        return "no answer";
    }

    // Static because GoogleTest builds a new fixture object for each test, while the bus and the
    // saved environment have to outlast them all.
    static inline testing::SessionBus* bus = nullptr;
    static inline std::map<std::string, std::string> saved;
    std::unique_ptr<testing::GnomeKeyring> keyring;
    fs::path data;
};

// The first open runs in an empty keyring and an empty data folder, so it has to make the identity
// and the seal key. A second process then shares no memory with it and can only answer alike from
// what was really stored.
TEST_F(SecretService, AFirstOpenMakesBothItemsAndASecondProcessOpensTheSameIdentityAndDevices) {
    std::optional<HostKeyStorage> storage;
    auto opened = await(openStorage(HostStoragePlaces::live(), [&](HostKeyStorage s) { storage = s; }));
    EXPECT_EQ(storage, HostKeyStorage::loginKeychain);
    EXPECT_TRUE(opened.isNewIdentity);
    const auto devicesFile = data / "Velmor" / "paired-devices.json";
    EXPECT_FALSE(fs::exists(devicesFile)) << "no devices file before a device pairs";
    EXPECT_FALSE(fs::exists(data / "Velmor" / "host-secrets.json"));
    const std::map<std::string, std::string> expected = {
        {"host-identity", "Velmor Host identity"},
        {"paired-devices-seal", "Velmor Host paired devices seal"},
    };
    EXPECT_EQ(itemLabels(), expected);

    // A fixed key of 32 bytes, each 9, gives the same device on every run.
    const auto device = transport::ClientIdentity::fromRawRepresentation(Bytes(32, 9));
    {
        asio::io_context io;
        std::exception_ptr failure;
        // add() is a coroutine, so it does nothing until io.run() drives it on this thread. Its
        // exception would not leave run(): the completion handler receives it, and a null pointer
        // means success.
        asio::co_spawn(io, opened.devices->add({device.deviceID(), "Tablet", device.publicKey(), {}}),
                       [&](std::exception_ptr e) { failure = e; });
        io.run();
        ASSERT_FALSE(failure);
    }
    ASSERT_TRUE(fs::exists(devicesFile));

    // The first number is 1 after the device added above; the tests that add no device expect 0 in
    // its place.
    EXPECT_EQ(openInAnotherProcess(), hex(opened.identity.fingerprint()) + " 1 0");
    EXPECT_EQ(itemLabels(), expected) << "the second open changed no item";
}

// Had the second open looked only in the default collection, it would have found nothing in "Work"
// and made a new identity, so the unchanged fingerprint and the unchanged places are checked
// together.
TEST_F(SecretService, ItemsAlreadyKeptStayInTheirCollectionWhenAnotherBecomesTheDefault) {
    auto first = await(openStorage(HostStoragePlaces::live()));
    ASSERT_TRUE(ReachKeychain::make(SecretServiceStore::connect())->save(Bytes{0x01, 0x00, 0xAA}));
    const std::vector<std::pair<std::string, std::string>> inLogin = {
        {"host-identity", "login"}, {"paired-devices-seal", "login"}, {"reach-keys", "login"}};
    // The later comparison proves nothing unless all three items begin in "login", so the test
    // stops here if they do not.
    ASSERT_EQ(itemCollections(), inLogin);

    // The owner makes another keyring the default one: what is kept stays, and is saved over where it is.
    keyring->makeCollection("Work", true);
    EXPECT_EQ(openInAnotherProcess(), hex(first.identity.fingerprint()) + " 0 0");
    const auto keychain = ReachKeychain::make(SecretServiceStore::connect());
    ASSERT_EQ(keychain->read().saved(), (Bytes{0x01, 0x00, 0xAA}));
    ASSERT_TRUE(keychain->save(Bytes{0x01, 0x00, 0xBB}));
    EXPECT_EQ(itemCollections(), inLogin) << "nothing duplicated, nothing moved";
    // A new connection reads the value back, so the answer comes from the keyring and not from
    // something the saving object remembered.
    EXPECT_EQ(ReachKeychain::make(SecretServiceStore::connect())->read().saved(), (Bytes{0x01, 0x00, 0xBB}));
}

// The keyring made by SetUp is replaced by one without a "login" collection, and "Work" becomes
// the default. The reported storage is still loginKeychain, so that value does not tell which
// collection holds the items.
TEST_F(SecretService, WithoutALoginKeyringTheDefaultOneKeepsTheItems) {
    keyring = std::make_unique<testing::GnomeKeyring>(*bus, "velmor-test",
                                                      testing::GnomeKeyring::LoginKeyring::none);
    keyring->makeCollection("Work", true);
    std::optional<HostKeyStorage> storage;
    auto opened = await(openStorage(HostStoragePlaces::live(), [&](HostKeyStorage s) { storage = s; }));
    EXPECT_EQ(storage, HostKeyStorage::loginKeychain);
    EXPECT_EQ(itemCollections(), (std::vector<std::pair<std::string, std::string>>{
                                     {"host-identity", "Work"}, {"paired-devices-seal", "Work"}}));
    EXPECT_FALSE(fs::exists(data / "Velmor" / "host-secrets.json"));
    EXPECT_EQ(openInAnotherProcess(), hex(opened.identity.fingerprint()) + " 0 0");
}

// In both rounds a keyring service is on the bus but cannot keep an item, so the open has to
// notice this and write the secrets to host-secrets.json instead.
TEST_F(SecretService, AKeyringThatCannotKeepItemsLeavesTheSecretsToTheSecretsFile) {
    struct Case {
        const char* name;
        bool refusesWrites;  // else a fresh keyring daemon with no "login" and no default collection
    };
    for (const auto& c : {Case{"a keyring with no collection to keep them", false},
                          Case{"a keyring that refuses every write", true}}) {
        SCOPED_TRACE(c.name);
        // The keyring of SetUp or of the previous round goes before this round's service starts on
        // the same bus.
        keyring.reset();
        std::unique_ptr<testing::RefusingSecretService> refusing;
        if (c.refusesWrites) {
            refusing = std::make_unique<testing::RefusingSecretService>(*bus);
        } else {
            keyring = std::make_unique<testing::GnomeKeyring>(*bus, "velmor-test",
                                                              testing::GnomeKeyring::LoginKeyring::none);
        }
        // Without a new folder the second round would find the secrets file of the first and would
        // not have to choose one.
        freshDataFolder();
        const auto file = data / "Velmor" / "host-secrets.json";
        std::vector<std::string> lines;
        // The capture starts before the open so that its log lines are seen. Each view is copied
        // into a string, as the text may not outlive the call.
        support::captureLogLines(
            [&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
        std::optional<fs::path> chosen;
        std::optional<HostKeyStorage> storage;
        auto opened = await(openStorage(
            HostStoragePlaces::live(), [&](HostKeyStorage s) { storage = s; },
            [&](const fs::path& path) { chosen = path; }));
        // The handler refers to `lines`, which ends with this round, so it is taken off before
        // then.
        support::captureLogLines(nullptr);
        // The first callback still names the keychain; that the secrets went to the file shows in
        // the path given to the second callback.
        EXPECT_EQ(storage, HostKeyStorage::loginKeychain);
        EXPECT_EQ(chosen, file);
        EXPECT_TRUE(fs::exists(file));
        const auto said = [&](const std::string& words) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(words) != std::string::npos;
            });
        };
        // The words of a run where no keyring answers.
        EXPECT_TRUE(said("the host's secrets will be kept in " + support::shownPath(file)));
        EXPECT_TRUE(said("the identity and the seal key are in " + support::shownPath(file)));
        if (!c.refusesWrites) {
            EXPECT_TRUE(itemCollections().empty()) << "the keyring's check item is gone";
        }
        // The child is given only the data folder, so an equal fingerprint means it found the
        // identity through the secrets file.
        EXPECT_EQ(openInAnotherProcess(), hex(opened.identity.fingerprint()) + " 0 0");
        if (refusing) refusing.reset();
    }
}

// add() must refuse to overwrite, since replacing a seal key or an identity would lose the one in
// use. The lines before the first add fix what absence looks like: no value, false, and a remove
// that does not throw.
TEST_F(SecretService, AddOverAnExistingItemFailsAndLeavesItUnchanged) {
    auto store = SecretServiceStore::connect();
    const Bytes first(32, 0x11);
    EXPECT_EQ(store->read(HostSecret::sealKey), std::nullopt);
    EXPECT_FALSE(store->contains(HostSecret::sealKey));
    store->remove(HostSecret::sealKey);  // absent: no error

    store->add(first, HostSecret::sealKey);
    EXPECT_TRUE(store->contains(HostSecret::sealKey));
    // FAIL() returns from the test, so reaching the end of the try block cannot pass unnoticed. An
    // exception of another type is not caught here and fails the test too.
    try {
        store->add(Bytes(32, 0x22), HostSecret::sealKey);
        FAIL() << "added over an existing item";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::keychain);
        EXPECT_EQ(error.code(), SECRET_ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(store->read(HostSecret::sealKey), first);

    // Binary values come back byte for byte, zero bytes included.
    const Bytes binary = {0x00, 0xFF, 0x00, 0x80, 0x7F};
    store->add(binary, HostSecret::identityBackup);
    EXPECT_EQ(store->read(HostSecret::identityBackup), binary);

    store->remove(HostSecret::sealKey);
    EXPECT_EQ(store->read(HostSecret::sealKey), std::nullopt);
    EXPECT_EQ(store->read(HostSecret::identityBackup), binary) << "a remove touches its own item only";
}

// Locks the default collection; reading it again would need an unlock prompt, which nobody answers here.
void lockTheKeyring() {
    // The ASSERT macros need a function that returns void, and when one fails it leaves this
    // helper only, not the test that called it.
    GError* error = nullptr;
    ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    // This list merely borrows the collection, so below it is freed without its element. `locked`
    // comes back with references of its own and is freed together with them.
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    EXPECT_EQ(error, nullptr);
    // Exactly one object must report as locked; otherwise the callers would go on to test an open
    // keyring.
    EXPECT_EQ(g_list_length(locked), 1u);
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

// The two answers must stay apart because an open that finds no identity makes a new one. An item
// that is found but yields no secret has to throw; an item that is not found gives nullopt.
TEST_F(SecretService, ALockedItemThatCannotBeUnlockedIsAnErrorNeverAnAbsentItem) {
    auto store = SecretServiceStore::connect();
    store->add(Bytes(32, 0x44), HostSecret::sealKey);
    lockTheKeyring();
    try {
        const auto read = store->read(HostSecret::sealKey);
        FAIL() << "read " << (read ? "bytes" : "nothing") << " from a locked keyring";
    } catch (const HostStorageError& error) {
        EXPECT_EQ(error.kind(), HostStorageError::Kind::keychain);
        // libsecret itself answers "nothing" here: the prompt could not be shown.
        EXPECT_EQ(error.code(), SECRET_ERROR_IS_LOCKED);
    }
    EXPECT_TRUE(store->contains(HostSecret::sealKey)) << "the existence test never prompts";
    EXPECT_EQ(store->read(HostSecret::identity), std::nullopt) << "a missing item is still just missing";
}

TEST_F(SecretService, AKeyringThatStopsAnsweringIsAnErrorNeverAnAbsentItem) {
    auto store = SecretServiceStore::connect();
    store->add(Bytes(32, 0x33), HostSecret::sealKey);
    // The store connected while the keyring still ran, so the failure meets an established store
    // and not connect(). contains() has to throw as well, since false would claim that the item is
    // absent.
    keyring->stop();
    EXPECT_THROW(store->read(HostSecret::sealKey), HostStorageError);
    EXPECT_THROW(store->contains(HostSecret::sealKey), HostStorageError);
}

TEST_F(SecretService, ReachKeysLiveInOneLabelledItemThatLaterSavesUpdate) {
    const auto keychain = ReachKeychain::make(SecretServiceStore::connect());
    const auto never = keychain->read();
    EXPECT_EQ(never.outcome, ReachKeychain::Read::Outcome::absent);
    EXPECT_EQ(never.saved(), std::nullopt);

    const Bytes first = {0x01, 0x00, 0xAA};
    ASSERT_TRUE(keychain->save(first));
    EXPECT_EQ(itemLabels(), (std::map<std::string, std::string>{{"reach-keys", "Velmor Host reach keys"}}));
    // The second value is one byte longer than the first, so a save that kept the old length would
    // show in the last comparison.
    const Bytes second = {0x01, 0x00, 0xBB, 0xCC};
    ASSERT_TRUE(keychain->save(second));
    EXPECT_EQ(itemLabels().size(), 1u) << "a later save updates the item";

    const auto again = ReachKeychain::make(SecretServiceStore::connect())->read();
    EXPECT_EQ(again.outcome, ReachKeychain::Read::Outcome::found);
    EXPECT_EQ(again.saved(), second);
}

// Saving after a failed read could replace keys the caller never saw with a shorter set. save()
// therefore has to return false once read() has answered unreadable.
TEST_F(SecretService, ReachKeysThatCouldNotBeReadAreNeverSavedOver) {
    const Bytes everyDevice = {0x01, 0x11, 0x22};
    ReachKeychain::make(SecretServiceStore::connect())->save(everyDevice);
    lockTheKeyring();
    // A new object made after the lock has no earlier successful read to rely on.
    const auto keychain = ReachKeychain::make(SecretServiceStore::connect());
    EXPECT_EQ(keychain->read().outcome, ReachKeychain::Read::Outcome::unreadable);
    EXPECT_FALSE(keychain->save(Bytes{0x01, 0x33}));
    EXPECT_EQ(itemLabels().size(), 1u);
}

}  // namespace
}  // namespace velmor::hostsystem
