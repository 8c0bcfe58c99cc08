// The reachable-computer record in a folder on disk: written by the publisher, read back and checked as a
// device checks it, removed when reach goes off, and never touching what other hosts keep beside it.

#include "apps/host/system/storage/record_folder_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/protocol/reachable_mac_record.hpp"
#include "kit/reach/reachable_mac_reader.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostsystem {
namespace {

namespace fs = std::filesystem;
using hostsupport::ReachableMacInputs;
using hostsupport::ReachableMacPublisher;
using reach::ReachableMacCloudStatus;
using reach::ReachableMacFields;

// Made on the first call and then shared by the tests of this program. A test that needs a second
// host makes another identity itself.
const transport::quic::HostIdentity& identity() {
    static const auto made = hostsupport::HostIdentityGenerator::make(hostsupport::hostCommonName);
    return made;
}

// Inputs for which the publisher writes a record. Tests take a copy and change one field, such as
// isReachOn or port, to cause the next step. Both addresses lie in ranges reserved for
// documentation.
ReachableMacInputs onInputs() {
    ReachableMacInputs inputs;
    inputs.isReachOn = true;
    inputs.hasPairedDevices = true;
    inputs.name = "Workshop";
    inputs.port = 47860;
    inputs.ipv6Addresses = {
        std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
    inputs.reflectedIPv4 = protocol::ReachableMacPayload::ReflectedIPv4{{198, 51, 100, 9}, 40000};
    inputs.routerKind = 2;
    inputs.voruRegions = {"eu1", "us2"};
    return inputs;
}

// lstat looks at the entry itself, not at what a link points to. The mask drops the file type, so
// the result compares directly with values such as 0600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives each test a fresh root with the folder Shared in it, and settings in memory that name this
// folder. The root lies one level above the store's folder, so tests can place things outside it
// and check that they stay untouched.
class FolderStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmor-record-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        folder = root / "Shared";
        fs::create_directory(folder);
        settings->store(SettingValue(folder.string()), RecordFolderStore::folderSetting);
    }
    void TearDown() override {
        // Work still in the pool could use the folder, so it has to finish before the folder is
        // removed.
        support::BlockingPool::shared().waitUntilIdle();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Drives one coroutine to its end on the test's thread and returns its value or throws its
    // exception. The value is kept only when there was no exception, so the failure check must
    // come before the optional is read.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> result;
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result = std::move(value);
        });
        // Clears the stopped state that an earlier run() left. Without it, the second call in a
        // test would return with the coroutine not even started and the result empty.
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
    // The same for coroutines without a value, whose completion handler receives the exception
    // alone.
    void run(asio::awaitable<void> work) {
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }

    // The publisher shares the fixture's settings with the store, so tests can look up there what
    // either has remembered. isNew tells it that the identity was just made, upon which it clears
    // the records of the earlier one.
    std::unique_ptr<ReachableMacPublisher> publisher(const std::shared_ptr<RecordFolderStore>& store,
                                                     const transport::quic::HostIdentity& id,
                                                     bool isNew = false) {
        return std::make_unique<ReachableMacPublisher>(io.get_executor(), id, isNew, store,
                                                       reachableMacSurroundings(settings));
    }

    asio::io_context io;
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    fs::path root;
    fs::path folder;
};

// Follows a record the whole way: the publisher writes it through the store, the store reads it
// back from the file, and the check that a device makes accepts it with the host's fingerprint and
// public key.
TEST_F(FolderStoreTest, ThePublishedRecordReadsBackAndADeviceAcceptsIt) {
    const auto store = RecordFolderStore::make(settings);
    ASSERT_TRUE(store);
    EXPECT_EQ(run(store->status()), ReachableMacCloudStatus::available);
    const auto host = publisher(store, identity());
    run(host->update(onInputs(), false));
    EXPECT_EQ(host->controlStatus(), hostsupport::HostICloudRecordStatus::written);

    const auto file = folder / "Velmor" / (host->recordName() + ".json");
    ASSERT_TRUE(fs::exists(file));
    // The owner alone may read the file or enter the subfolder.
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder / "Velmor"), 0700);

    const auto fields = run(store->fetch(host->recordName()));
    ASSERT_TRUE(fields);
    // The first 65 bytes of the stored key are its public part, which is what the check is given.
    const auto& key = identity().privateKey();
    const auto outcome = protocol::ReachableMacCheck::verify(
        fields->payload, fields->signature, host->recordName(), identity().fingerprint().bytes(),
        std::span<const std::uint8_t>(key.data(), 65), std::nullopt,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
    ASSERT_TRUE(std::holds_alternative<protocol::ReachableMacHint>(outcome));
    const auto& payload = std::get<protocol::ReachableMacHint>(outcome).payload;
    const auto inputs = onInputs();
    EXPECT_EQ(payload.name, inputs.name);
    EXPECT_EQ(payload.port, inputs.port);
    EXPECT_EQ(payload.reflectedIPv4, inputs.reflectedIPv4);
    EXPECT_EQ(payload.routerKind, inputs.routerKind);
    EXPECT_EQ(payload.voruRegions, inputs.voruRegions);
    ASSERT_EQ(payload.ipv6Addresses.size(), 1u);
    EXPECT_TRUE(std::equal(payload.ipv6Addresses[0].begin(), payload.ipv6Addresses[0].end(),
                           inputs.ipv6Addresses[0].begin()));
    // Devices refuse a sequence lower than one they have accepted, so the settings must hold the
    // number that went into the signed payload.
    EXPECT_EQ(settings->stored("reachableMacSequence"), SettingValue(payload.sequence));

    // Reach off removes it.
    auto off = onInputs();
    off.isReachOn = false;
    run(host->update(off, false));
    EXPECT_FALSE(fs::exists(file));
    // A removed record reads as none, not as an error.
    EXPECT_EQ(run(store->fetch(host->recordName())), std::nullopt);
    EXPECT_EQ(host->controlStatus(), hostsupport::HostICloudRecordStatus::deleted);
}

// The four reads share one reader, which remembers the sequence it last accepted. The first and
// the newer record pass; the changed one and the older one are refused, each for its own reason.
TEST_F(FolderStoreTest, ADeviceReadingTheFolderRefusesATamperedRecordAndAnOlderOnePutBack) {
    const auto store = RecordFolderStore::make(settings);
    ASSERT_TRUE(store);
    const auto host = publisher(store, identity());
    const auto reader = reach::ReachableMacReader::make(io.get_executor(), store,
                                                        std::make_shared<reach::InMemoryReachableMacMarkStore>());
    const auto& key = identity().privateKey();
    const std::vector<std::uint8_t> publicKey(key.begin(), key.begin() + 65);
    const auto read = [&] { return run(reader->hint(identity().fingerprint(), publicKey)); };
    const auto file = folder / "Velmor" / (host->recordName() + ".json");
    const auto contents = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    run(host->update(onInputs(), false));
    const auto first = read();
    ASSERT_TRUE(first);
    const auto older = contents();

    // One byte of the name changed in the stored payload: the signature no longer holds.
    auto fields = *run(store->fetch(host->recordName()));
    const std::string name = "Workshop";
    // Finds the name inside the payload bytes. "Workshop" becomes "Vorkshop", of the same length,
    // so nothing around it shifts.
    const auto at = std::search(fields.payload.begin(), fields.payload.end(), name.begin(), name.end());
    ASSERT_NE(at, fields.payload.end());
    *at = 'V';
    // The store takes the changed record without complaint; refusing it is the reader's part.
    run(store->save(host->recordName(), fields));
    EXPECT_FALSE(read());

    // The computer writes a newer record; an earlier file put back in its place is refused.
    auto moved = onInputs();
    moved.port = 47861;
    run(host->update(moved, false));
    const auto newer = read();
    ASSERT_TRUE(newer);
    EXPECT_GT(newer->payload.sequence, first->payload.sequence);
    // The signature of the older file still holds. Its sequence is what gives it away, as the
    // reader has accepted a higher one by now.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << older;
    EXPECT_FALSE(read());

    const auto rejections = run(reader->rejections());
    EXPECT_EQ(rejections, (reach::ReachableMacReader::Rejections{{protocol::ReachableMacRejection::badSignature, 1},
                                                                  {protocol::ReachableMacRejection::olderSequence, 1}}));
}

// The store keeps the names of the records it wrote in writtenSetting. Clearing goes by that list
// and not by what lies in the folder, which is why both publishers here must share the same
// settings.
TEST_F(FolderStoreTest, ClearingAfterANewIdentityRemovesOnlyThisHostsRecords) {
    const auto store = RecordFolderStore::make(settings);
    const auto before = publisher(store, identity());
    run(before->update(onInputs(), false));
    const auto oldRecord = folder / "Velmor" / (before->recordName() + ".json");
    ASSERT_TRUE(fs::exists(oldRecord));
    // Another host's record and a note of the owner's beside it.
    const auto stranger = folder / "Velmor" / (std::string(64, 'A') + ".json");
    std::ofstream(stranger) << "{}";
    std::ofstream(folder / "Velmor" / "notes.txt") << "mine";

    const auto renewed = hostsupport::HostIdentityGenerator::make(hostsupport::hostCommonName);
    // With isNew set, the update below removes the old record as well as writing the new one.
    const auto after = publisher(store, renewed, true);
    run(after->update(onInputs(), false));
    EXPECT_FALSE(fs::exists(oldRecord));
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_TRUE(fs::exists(folder / "Velmor" / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "Velmor" / (after->recordName() + ".json")));
    // The old name has left the list along with its file, and no clearing is left to do.
    EXPECT_EQ(settings->stored(RecordFolderStore::writtenSetting),
              SettingValue(std::vector<std::string>{after->recordName()}));
    EXPECT_EQ(settings->stored("reachableMacClearPending"), SettingValue(false));
}

// No value, empty text, a relative path and a number each give no store. The fixture's settings
// hold an absolute path and do give one.
TEST_F(FolderStoreTest, OnlyAnAbsoluteFolderSettingMakesAStore) {
    auto unset = std::make_shared<MemorySettingsStore>();
    EXPECT_FALSE(RecordFolderStore::make(unset));
    unset->store(SettingValue(""), RecordFolderStore::folderSetting);
    EXPECT_FALSE(RecordFolderStore::make(unset));
    unset->store(SettingValue("Shared"), RecordFolderStore::folderSetting);
    EXPECT_FALSE(RecordFolderStore::make(unset));
    unset->store(SettingValue(7), RecordFolderStore::folderSetting);
    EXPECT_FALSE(RecordFolderStore::make(unset));
    EXPECT_TRUE(RecordFolderStore::make(settings));
}

// A missing folder and a plain file in its place are both reported as unavailable. A save throws
// and must not create the missing folder itself.
TEST_F(FolderStoreTest, AFolderThatIsNotThereIsUnavailable) {
    EXPECT_EQ(run(RecordFolderStore(root / "gone", settings).status()),
              ReachableMacCloudStatus::unavailable);
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(run(RecordFolderStore(root / "file", settings).status()),
              ReachableMacCloudStatus::unavailable);
    EXPECT_THROW(run(RecordFolderStore(root / "gone", settings).save(std::string(64, 'B'), {{1}, {2}})),
                 std::system_error);
    EXPECT_FALSE(fs::exists(root / "gone"));
}

// The subfolder is first a link to a folder elsewhere: save and delete throw, fetch finds nothing,
// and the file behind the link stays. The second half repeats the read with a real subfolder in
// which one record file is a link.
TEST_F(FolderStoreTest, NoSymbolicLinkIsFollowedAndOnlyRecordNamesAreTouched) {
    RecordFolderStore store(folder, settings);
    const auto elsewhere = root / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, folder / "Velmor");
    const std::string name(64, 'C');
    std::ofstream(elsewhere / (name + ".json")) << "{}";
    EXPECT_THROW(run(store.save(name, {{1}, {2}})), std::system_error);
    EXPECT_THROW(run(store.deleteRecord(name)), std::system_error);
    EXPECT_EQ(run(store.fetch(name)), std::nullopt);
    EXPECT_TRUE(fs::exists(elsewhere / (name + ".json")));
    // Removes the link and not the folder behind it, which makes room for a real subfolder below.
    fs::remove(folder / "Velmor");

    // These names step out of the folder, are empty, hold a dot or a slash, or are 129 characters
    // long. They are refused with an exception, for saving and deleting alike.
    for (const std::string& bad :
         std::vector<std::string>{"../escape", "", "ABC.json", std::string(129, 'A'), "a/b"}) {
        EXPECT_THROW(run(store.save(bad, {{1}, {2}})), std::system_error) << bad;
        EXPECT_THROW(run(store.deleteRecord(bad)), std::system_error) << bad;
    }
    EXPECT_FALSE(fs::exists(root / "escape.json"));

    // A record file that is a link is not read either.
    fs::create_directory(folder / "Velmor");
    run(store.save(name, {{1}, {2}}));
    const auto linked = std::string(64, 'D');
    fs::create_symlink(folder / "Velmor" / (name + ".json"), folder / "Velmor" / (linked + ".json"));
    // The record is readable under its own name, so the empty answer for the linked name is owed
    // to the link and not to the contents.
    EXPECT_EQ(run(store.fetch(name)), (ReachableMacFields{{1}, {2}}));
    EXPECT_EQ(run(store.fetch(linked)), std::nullopt);
}

// The bodies fail in turn as no JSON, as an array, by another type, by a signature that is a
// number, by a character outside Base64 and by a missing signature. Each reads as no record,
// without an exception.
TEST_F(FolderStoreTest, FilesThatAreNoRecordFetchAsNone) {
    RecordFolderStore store(folder, settings);
    fs::create_directory(folder / "Velmor");
    const std::vector<std::string> bodies = {
        "not json",
        "[]",
        R"({"type":"Other","payload":"AQ==","signature":"Ag=="})",
        R"({"type":"ReachableMac","payload":"AQ==","signature":2})",
        R"({"type":"ReachableMac","payload":"A*Q=","signature":"Ag=="})",
        R"({"type":"ReachableMac","payload":"AQ=="})",
    };
    for (const auto& body : bodies) {
        std::ofstream(folder / "Velmor" / (std::string(64, 'E') + ".json"), std::ios::trunc) << body;
        EXPECT_EQ(run(store.fetch(std::string(64, 'E'))), std::nullopt) << body;
    }
    std::ofstream(folder / "Velmor" / (std::string(64, 'E') + ".json"), std::ios::trunc)
        << R"({"type":"ReachableMac","payload":"AQ==","signature":"Ag=="})";
    // "AQ==" is Base64 for the single byte 1 and "Ag==" for the byte 2, so the complete body gives
    // exactly these fields.
    EXPECT_EQ(run(store.fetch(std::string(64, 'E'))), (ReachableMacFields{{1}, {2}}));
    EXPECT_EQ(run(store.fetch("missing")), std::nullopt);
}

// Deleting is about the end state: a missing file or subfolder already is what was asked for, so
// nothing is thrown.
TEST_F(FolderStoreTest, DeletingWhatIsNotThereSucceeds) {
    RecordFolderStore store(folder, settings);
    EXPECT_NO_THROW(run(store.deleteRecord(std::string(64, 'F'))));  // no subfolder yet
    EXPECT_NO_THROW(run(store.deleteAllRecords()));
    fs::create_directory(folder / "Velmor");
    // Seen from the Velmor subfolder, "../../escape" leads to escape.json in the root. The next
    // line creates that file, so a delete that followed the name would be noticed.
    settings->store(SettingValue(std::vector<std::string>{std::string(64, 'F'), "../../escape"}),
                    RecordFolderStore::writtenSetting);
    std::ofstream(root / "escape.json") << "{}";
    EXPECT_NO_THROW(run(store.deleteRecord(std::string(64, 'F'))));
    EXPECT_NO_THROW(run(store.deleteAllRecords()));
    EXPECT_TRUE(fs::exists(root / "escape.json")) << "a remembered name that is no record name is never used";
    // The list ends up empty: the name without a file and the one that is no record name are both
    // dropped.
    EXPECT_EQ(settings->stored(RecordFolderStore::writtenSetting), SettingValue::array());
}


// Settings that note, each time they are made to keep what was stored, whether the record was in the folder
// by then.
class FlushWatchingSettings final : public MemorySettingsStore {
  public:
    explicit FlushWatchingSettings(fs::path record) : record_(std::move(record)) {}
    // Notes at each flush whether the record file exists. It answers true because a false would
    // keep the store from writing the record.
    bool flush() override {
        recordWasThere.push_back(fs::exists(record_));
        return true;
    }
    std::vector<bool> recordWasThere;

  private:
    fs::path record_;
};

// A host that ends right after writing its record has kept the record's name already, so that a later
// "delete all" (after a new identity) still finds it.
TEST_F(FolderStoreTest, TheRecordsNameIsKeptBeforeTheRecordIsWritten) {
    const std::string name(64, 'A');
    auto watching = std::make_shared<FlushWatchingSettings>(folder / "Velmor" / (name + ".json"));
    RecordFolderStore store(folder, watching);
    run(store.save(name, {{1}, {2}}));
    // One entry holding false means a single flush, made while the file was not there yet. Writing
    // first and flushing afterwards would give true.
    EXPECT_EQ(watching->recordWasThere, std::vector<bool>{false});
    EXPECT_EQ(watching->stored(RecordFolderStore::writtenSetting), SettingValue(std::vector<std::string>{name}));
    EXPECT_TRUE(fs::exists(folder / "Velmor" / (name + ".json")));
}

// Settings that cannot be saved (their folder is a file): no record is written that the stored settings do
// not know of, and the store says it cannot take a record, which the owner reads in the status.
TEST_F(FolderStoreTest, NoRecordIsWrittenWhenTheSettingsCannotBeSaved) {
    {
        // The inner block closes the stream, leaving a plain file where a folder is needed, so
        // settings.json cannot be created below it.
        std::ofstream blocker(root / "config");
    }
    auto unsaved = FileSettingsStore::open(root / "config" / "settings.json");
    // The value is still held in memory, so make finds the folder and gives a store although the
    // flush fails.
    unsaved->store(SettingValue(folder.string()), RecordFolderStore::folderSetting);
    EXPECT_FALSE(unsaved->flush());
    const auto store = RecordFolderStore::make(unsaved);
    ASSERT_TRUE(store);
    auto host = std::make_unique<ReachableMacPublisher>(io.get_executor(), identity(), false, store,
                                                        reachableMacSurroundings(unsaved));
    EXPECT_THROW(run(store->save(host->recordName(), {{1}, {2}})), std::system_error);
    // The direct save above throws, while the publisher turns the same failure into the status
    // unavailable and counts no write.
    run(host->update(onInputs(), true));
    EXPECT_FALSE(fs::exists(folder / "Velmor" / (host->recordName() + ".json")));
    EXPECT_EQ(host->controlStatus(), hostsupport::HostICloudRecordStatus::unavailable);
    EXPECT_EQ(host->writes(), 0u);
}

}  // namespace
}  // namespace velmor::hostsystem
