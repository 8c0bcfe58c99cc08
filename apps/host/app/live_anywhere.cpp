/*
 * Builds the live parts that make this host reachable from outside: key storage, controller, wake
 * and network watches and the record store. liveAnywhereServices() mainly packs closures; the
 * secret store is opened, the mapper made and the watches started when those closures are called.
 * The key controller that makeReach returns has the type makeController then takes. The closures
 * share the settings and the bus through owning pointers, so they stay usable after this function
 * returns.
 */
#include "apps/host/app/live_anywhere.hpp"

#include <filesystem>

#include "apps/host/system/network/anywhere_network.hpp"
#include "apps/host/system/storage/host_keychain.hpp"
#include "apps/host/system/storage/host_secrets_file.hpp"
#include "apps/host/system/storage/reach_keychain.hpp"
#include "apps/host/system/storage/record_folder_store.hpp"
#include "apps/host/system/dbus/wake_watch.hpp"
#include "kit/hostsupport/dns_service_port_mapper.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/wiring/local_addresses.hpp"

namespace velmor::hostapp {

namespace {

// The store the host's secrets were opened from: the secrets file when there is one, else the Secret
// Service. Blocking.
std::shared_ptr<hostsupport::HostSecretStore> secretStore() {
    const auto places = hostsystem::HostStoragePlaces::live();
    if (places.dataFolder) {
        const auto file = *places.dataFolder / hostsystem::HostSecretsFile::fileName;
        std::error_code error;
        // The error_code form reports failure without throwing: a path that cannot be examined
        // counts as absent, and the search goes on to the Secret Service.
        if (std::filesystem::exists(file, error)) return std::make_shared<hostsystem::HostSecretsFile>(file);
    }
    if (places.connectSecretService) {
        // A failed connection is treated like a missing store: the caller gets null and works
        // without saved keys.
        try {
            return places.connectSecretService();
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

}  // namespace

reach::VoruServiceSettings voruServiceSettings(const hostsystem::SettingsStore& settings) {
    reach::VoruServiceSettings voru;
    if (auto domain = settings.stored("voruDomain"); domain && domain->is_string()) voru.domain = *domain;
    if (auto labels = settings.stored("voruRegions"); labels && labels->is_array()) {
        // A stored list replaces the built-in labels altogether, even when it is empty or holds no
        // text; entries that are not text are skipped.
        voru.regionLabels.clear();
        for (const auto& label : *labels) {
            if (label.is_string()) voru.regionLabels.push_back(label);
        }
    }
    return voru;
}

HostAnywhereServices liveAnywhereServices(asio::any_io_executor executor,
                                          std::shared_ptr<hostsystem::SettingsStore> settings,
                                          std::shared_ptr<hostsystem::DBusConnection> systemBus) {
    HostAnywhereServices services;
    services.makeReach = [executor](std::optional<hostsupport::HostKeyStorage>)
        -> asio::awaitable<std::shared_ptr<reach::HostReachController>> {
        auto find = [] { return secretStore(); };
        auto store = co_await support::runBlocking(std::move(find));
        std::optional<std::vector<std::uint8_t>> saved;
        // Stays in place when no store was found: no saved keys are loaded, and a save reports
        // failure instead of pretending to have kept them.
        reach::BlobReachKeyStore::Save save = [](std::vector<std::uint8_t>) -> asio::awaitable<bool> { co_return false; };
        if (store) {
            auto keychain = hostsystem::ReachKeychain::make(store);
            const auto read = co_await keychain->readLater();
            saved = read.saved();
            // The closure shares ownership of the keychain, which is otherwise only a local of
            // this block.
            save = [keychain](std::vector<std::uint8_t> blob) { return keychain->saveLater(std::move(blob)); };
        }
        auto keys = reach::BlobReachKeyStore::make(executor, std::move(saved), std::move(save));
        co_return reach::HostReachController::make(executor, std::move(keys));
    };
    services.makeController = [executor, settings](std::shared_ptr<reach::HostReachController> keys,
                                                   std::shared_ptr<transport::wiring::HostServer> server) {
        reach::HostAnywhereParts parts;
        parts.reach = std::move(keys);
        parts.server = std::move(server);
        parts.mapper = hostsupport::DNSServicePortMapper::live(std::chrono::seconds(3));
        // Read each time a controller is made, so a changed setting is picked up by the next
        // controller.
        const auto voru = voruServiceSettings(*settings);
        if (voru.hasService()) parts.voru = std::make_shared<reach::VoruHTTPS>();
        parts.voruRegions = reach::VoruServiceRegion::all(voru);
        parts.loopbackOnly = false;
        parts.candidates = [](std::uint16_t port) { return transport::wiring::LocalAddresses::reachCandidates(port); };
        return std::make_shared<LiveAnywhereController>(reach::HostAnywhere::make(executor, std::move(parts)));
    };
    services.watchWakeAndNetwork = [systemBus](std::function<void()> onWake,
                                               std::function<void(AnywhereNetwork)> onNetwork) {
        // Returned as one void pointer: its last release destroys both watches, the network watch
        // first because members go in reverse order. With no bus the wake pointer stays empty.
        struct Watches {
            std::shared_ptr<void> wake;
            std::unique_ptr<hostsystem::NetworkWatch> network;
        };
        auto watches = std::make_shared<Watches>();
        if (systemBus) watches->wake = hostsystem::watchWake(*systemBus, std::move(onWake));
        watches->network = std::make_unique<hostsystem::NetworkWatch>(std::move(onNetwork));
        return std::shared_ptr<void>(watches);
    };
    services.reachableMacStore = [settings]() -> std::shared_ptr<reach::ReachableMacCloudStore> {
        return hostsystem::RecordFolderStore::make(settings);
    };
    services.reachableMacSurroundings = hostsystem::reachableMacSurroundings(settings);
    return services;
}

}  // namespace velmor::hostapp
