#include "apps/host/system/storage/secret_service_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <libsecret/secret.h>
#include <sys/stat.h>

#include "apps/host/system/storage/host_storage_error.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::hostsystem {

using hostsupport::HostSecret;

namespace {

constexpr const char* serviceName = "com.dalvon.velmor.host";

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.dalvon.velmor.host",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

[[noreturn]] void fail(GError* error, std::string_view what, HostSecret secret) {
    throw HostStorageError::keychain(error->code, std::string(what) + " " + std::string(rawValue(secret)) +
                                                      ": " + (error->message ? error->message : ""));
}

std::string account(HostSecret secret) {
    return std::string(rawValue(secret));
}

// The items of `secret` without unlocking or reading them.
std::size_t countItems(HostSecret secret) {
    ErrorHolder holder;
    const auto name = account(secret);
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &holder.error, "service",
                                               serviceName, "account", name.c_str(), nullptr);
    if (holder.error) fail(holder.error, "cannot look for", secret);
    const std::size_t count = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return count;
}

}  // namespace

bool sessionBusIsKnown() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return std::string_view(address).find("autolaunch:") == std::string_view::npos;
    }
    const auto runtime = support::runtimeFolder();
    if (!runtime) return false;
    struct stat info {};
    return ::stat((*runtime / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect() {
    if (!sessionBusIsKnown()) throw HostStorageError::keychain(0, "no session bus is known");
    // libsecret keeps one service object per process, bound to the service's connection of that time; a
    // keyring restarted since (or a start over) needs a new one.
    secret_service_disconnect();
    ErrorHolder holder;
    // Opening a session asks the service itself, so a bus with no Secret Service on it fails here.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
    if (!service) {
        throw HostStorageError::keychain(
            holder.error ? holder.error->code : 0,
            std::string("no Secret Service answers: ") +
                (holder.error && holder.error->message ? holder.error->message : ""));
    }
    g_object_unref(service);  // libsecret keeps the shared instance the password calls use
    return std::shared_ptr<SecretServiceStore>(new SecretServiceStore());
}

std::string_view SecretServiceStore::label(HostSecret secret) {
    switch (secret) {
        case HostSecret::identity:
            return "Velmor Host identity";
        case HostSecret::sealKey:
            return "Velmor Host paired devices seal";
        case HostSecret::sealedMarker:
            return "Velmor Host paired devices sealed";
        case HostSecret::identityMovedMarker:
            return "Velmor Host identity moved";
        case HostSecret::identityBackup:
            return "Velmor Host identity backup";
        case HostSecret::sealKeyBackup:
            return "Velmor Host paired devices seal backup";
        case HostSecret::reachKeys:
            return "Velmor Host reach keys";
    }
    return "Velmor Host";
}

std::optional<std::vector<std::uint8_t>> SecretServiceStore::read(HostSecret secret) {
    ErrorHolder holder;
    const auto name = account(secret);
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &holder.error, "service",
                                                            serviceName, "account", name.c_str(), nullptr);
    if (holder.error) {
        if (value) secret_value_unref(value);
        fail(holder.error, "cannot read", secret);
    }
    if (!value) {
        // libsecret also answers "nothing" when the item is there but stayed locked (a dismissed prompt).
        if (countItems(secret) > 0) {
            throw HostStorageError::keychain(SECRET_ERROR_IS_LOCKED,
                                             "the item " + name + " is locked and could not be read");
        }
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> result(reinterpret_cast<const std::uint8_t*>(bytes),
                                     reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return result;
}

void SecretServiceStore::add(std::span<const std::uint8_t> bytes, HostSecret secret) {
    // Storing replaces an existing item without a word, so look first.
    if (countItems(secret) > 0) {
        throw HostStorageError::keychain(SECRET_ERROR_ALREADY_EXISTS,
                                         "an item " + account(secret) + " exists already");
    }
    replace(bytes, secret);
}

void SecretServiceStore::replace(std::span<const std::uint8_t> bytes, HostSecret secret) {
    ErrorHolder holder;
    const auto name = account(secret);
    const std::string itemLabel(label(secret));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, itemLabel.c_str(), value, nullptr, &holder.error, "service",
        serviceName, "account", name.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) {
        if (holder.error) fail(holder.error, "cannot store", secret);
        throw HostStorageError::keychain(0, "cannot store " + name);
    }
}

bool SecretServiceStore::contains(HostSecret secret) {
    return countItems(secret) > 0;
}

void SecretServiceStore::remove(HostSecret secret) {
    ErrorHolder holder;
    const auto name = account(secret);
    secret_password_clear_sync(schema(), nullptr, &holder.error, "service", serviceName, "account",
                               name.c_str(), nullptr);
    if (holder.error) fail(holder.error, "cannot remove", secret);
}

}  // namespace velmor::hostsystem
