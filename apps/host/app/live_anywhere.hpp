#pragma once
// Reach from anywhere on this computer: the reach keys in the keyring the host's secrets live in, the
// controller with the router port mapper and the rendezvous service the settings name, the wake watch on
// logind and the network watch on rtnetlink, and the reachable-computer record in the record folder.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "apps/host/app/host_model_services.hpp"
#include "apps/host/system/dbus/dbus_connection.hpp"
#include "apps/host/system/storage/settings_store.hpp"
#include "kit/reach/voru_service.hpp"

namespace velmor::hostapp {

// The rendezvous service of the settings "voruDomain" (text; none: no service) and "voruRegions" (a list of
// region labels; the built-in ones when absent).
reach::VoruServiceSettings voruServiceSettings(const hostsystem::SettingsStore& settings);

// `systemBus` may be null: wakes are then not watched.
HostAnywhereServices liveAnywhereServices(asio::any_io_executor executor,
                                          std::shared_ptr<hostsystem::SettingsStore> settings,
                                          std::shared_ptr<hostsystem::DBusConnection> systemBus);

}  // namespace velmor::hostapp
