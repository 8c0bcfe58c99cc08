/*
 * Checks how settings are kept and how typed answers are read from them. HostSettings is a typed
 * view over a store, which holds JSON values by key: one test gives it a memory store, the others
 * use a file store in a temporary folder of their own. The file tests share a pattern: store
 * values, flush, open the same path again and compare, so that the answer comes from disk.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/host/system/storage/settings_store.hpp"
#include "kit/support/atomic_file.hpp"

namespace velmor::hostsystem {
namespace {

std::filesystem::path freshFolder() {
    // mkdtemp makes the folder and writes its name over the X's in `pattern`; the returned path
    // copies that name before the string goes.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-settings-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

TEST(HostSettingsTest, ReadsEachKeyWithItsFallback) {
    struct Case {
        const char* key;
        SettingValue value;
        std::optional<std::uint16_t> reachPort;
        DisplayLayoutChoice layout;
        std::optional<bool> anywhere;
    };
    // Each row sets one key but states all three answers, so an effect on another key shows as
    // well. Ports run from 1 to 65535; 65536 cut to 16 bits would turn into 0. Wrong types are not
    // converted: "47861" and 47861.5 give no port, and 1 is not taken for true.
    const Case cases[] = {
        {"none", nullptr, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachPort", 47861, 47861, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachPort", 0, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachPort", 65536, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachPort", "47861", std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachPort", 47861.5, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"virtualDisplayLayout", "main", std::nullopt, DisplayLayoutChoice::separate, std::nullopt},
        {"virtualDisplayLayout", "Main", std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"virtualDisplayLayout", true, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
        {"reachFromAnywhere", false, std::nullopt, DisplayLayoutChoice::mirrored, false},
        {"reachFromAnywhere", 1, std::nullopt, DisplayLayoutChoice::mirrored, std::nullopt},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemorySettingsStore>();
        // A null value marks the row that stores nothing.
        if (!c.value.is_null()) store->store(c.value, c.key);
        const HostSettings settings(store);
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        EXPECT_EQ(settings.reachPort(), c.reachPort);
        EXPECT_EQ(settings.displayLayout(), c.layout);
        EXPECT_EQ(settings.reachesFromAnywhere(), c.anywhere);
        // No row stores this key, so the fallback passed in has to come back.
        EXPECT_TRUE(settings.boolean("keepReachable", true));
    }
}

TEST(FileSettingsStoreTest, KeepsValueTypesAcrossAReopen) {
    const auto folder = freshFolder();
    // The "Velmor" folder does not exist yet, and nothing in the test makes it, so the store has
    // to.
    const auto path = folder / "Velmor" / "settings.json";
    {
        auto store = FileSettingsStore::open(path);
        store->store(false, "keepReachable");
        store->store(3, "setupGuideStep");
        store->store(SettingValue::array({"b", "a"}), "newDeviceIDs");
        store->store("mirror", "virtualDisplayLayout");
        store->flush();
    }
    auto reopened = FileSettingsStore::open(path);
    const HostSettings settings(reopened);
    EXPECT_FALSE(settings.boolean("keepReachable", true));
    EXPECT_EQ(settings.integer("setupGuideStep"), 3);
    EXPECT_EQ(settings.texts("newDeviceIDs"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(reopened->stored("virtualDisplayLayout"), SettingValue("mirror"));
    std::filesystem::remove_all(folder);
}

TEST(FileSettingsStoreTest, AnUnreadableFileIsKeptAsideNotOverwritten) {
    const auto folder = freshFolder();
    const auto path = folder / "settings.json";
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the store opens it.
    std::ofstream(path) << "{ not json";
    auto store = FileSettingsStore::open(path);
    EXPECT_EQ(store->stored("keepReachable"), std::nullopt);
    store->store(true, "keepReachable");
    store->flush();
    // concat() adds to the file name without a separator, giving settings.json.unreadable beside
    // the original.
    EXPECT_EQ(support::AtomicFile(std::filesystem::path(path).concat(".unreadable")).readText(),
              "{ not json");
    EXPECT_EQ(FileSettingsStore::open(path)->stored("keepReachable"), SettingValue(true));
    std::filesystem::remove_all(folder);
}

TEST(FileSettingsStoreTest, StoresFromManyThreadsAllReachTheFile) {
    const auto folder = freshFolder();
    const auto path = folder / "settings.json";
    {
        auto store = FileSettingsStore::open(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Each thread writes 0 to 49 in order under its own key, so whatever the
                // interleaving, the last value of every key is 49.
                for (int i = 0; i < 50; ++i) store->store(i, "key" + std::to_string(t));
            });
        }
        // All threads must have finished before the flush, or later values could miss it.
        for (auto& thread : threads) thread.join();
        store->flush();
    }
    auto reopened = FileSettingsStore::open(path);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened->stored("key" + std::to_string(t)), SettingValue(49));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velmor::hostsystem
