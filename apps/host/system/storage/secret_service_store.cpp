#include "apps/host/system/storage/secret_service_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// The items of `secret` without unlocking or reading them: how many, and the collection of the first.
struct Found {
    std::size_t count = 0;
    std::string collection;
};

Found findItems(HostSecret secret) {
    ErrorHolder holder;
    const auto name = account(secret);
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &holder.error, "service",
                                               serviceName, "account", name.c_str(), nullptr);
    if (holder.error) fail(holder.error, "cannot look for", secret);
    Found found{g_list_length(items), {}};
    if (items && G_IS_DBUS_PROXY(items->data)) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data));
        found.collection = path.substr(0, path.rfind('/'));
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

std::size_t countItems(HostSecret secret) {
    return findItems(secret).count;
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

namespace {

std::string message(const GError* error) {
    return error && error->message ? error->message : "";
}

// The collection that holds an item of the host's schema already, when one does.
std::optional<std::string> collectionHoldingItems(SecretService* service) {
    ErrorHolder holder;
    GHashTable* attributes = secret_attributes_build(schema(), "service", serviceName, nullptr);
    GList* items =
        secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &holder.error);
    g_hash_table_unref(attributes);
    if (holder.error) {
        throw HostStorageError::keychain(holder.error->code,
                                         "cannot look for the host's items: " + message(holder.error));
    }
    std::optional<std::string> found;
    if (items) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data));
        found = path.substr(0, path.rfind('/'));
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

// The path of the collection an alias names, when it names one.
std::optional<std::string> aliasPath(SecretService* service, const char* alias) {
    ErrorHolder holder;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, &holder.error);
    if (!collection) return std::nullopt;
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    return path;
}

// The service's collections by path (the session's own one, kept in memory only, is left out).
std::vector<std::string> storedCollections(SecretService* service) {
    std::vector<std::string> paths;
    GList* collections = secret_service_get_collections(service);
    for (GList* at = collections; at; at = at->next) {
        paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data)));
    }
    g_list_free_full(collections, g_object_unref);
    const auto session = aliasPath(service, "session");
    std::erase_if(paths, [&](const std::string& path) { return session && path == *session; });
    return paths;
}

// Where new items go when the service holds none of the host's: "login", else the default collection.
std::optional<std::string> collectionForNewItems(SecretService* service) {
    const auto collections = storedCollections(service);
    for (const auto& path : collections) {
        if (path.ends_with("/login")) return path;
    }
    auto wanted = aliasPath(service, "default");
    if (!wanted || std::find(collections.begin(), collections.end(), *wanted) == collections.end())
        return std::nullopt;
    return wanted;
}

// A write the service refused, as opposed to one that needs the owner (a locked collection, a dismissed
// prompt) or a service that did not answer in time.
bool isRefusal(const GError* error) {
    if (!error) return false;  // libsecret says nothing of a prompt the owner dismissed
    if (error->domain == SECRET_ERROR) return error->code != SECRET_ERROR_IS_LOCKED;
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT;
    if (error->domain == G_DBUS_ERROR) {
        return error->code != G_DBUS_ERROR_NO_REPLY && error->code != G_DBUS_ERROR_TIMEOUT &&
               error->code != G_DBUS_ERROR_TIMED_OUT && error->code != G_DBUS_ERROR_SERVICE_UNKNOWN &&
               error->code != G_DBUS_ERROR_NAME_HAS_NO_OWNER && error->code != G_DBUS_ERROR_DISCONNECTED;
    }
    return true;
}

constexpr const char* checkAccount = "store-check";

// Stores and removes a check item in `collection`: throws cannotStore when the service refuses the write.
void checkWrite(const std::string& collection) {
    ErrorHolder holder;
    const std::uint8_t byte = 0;
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(&byte), 1, "application/octet-stream");
    const gboolean stored = secret_password_store_binary_sync(
        schema(), collection.c_str(), "Velmor Host keyring check", value, nullptr, &holder.error, "service",
        serviceName, "account", checkAccount, nullptr);
    secret_value_unref(value);
    if (!stored) {
        const auto code = holder.error ? holder.error->code : 0;
        const auto detail =
            "the keyring refused to keep an item in " + collection + ": " + message(holder.error);
        if (isRefusal(holder.error)) throw HostStorageError::cannotStore(code, detail);
        throw HostStorageError::keychain(code, detail);
    }
    ErrorHolder removal;
    secret_password_clear_sync(schema(), nullptr, &removal.error, "service", serviceName, "account",
                               checkAccount, nullptr);
}

}  // namespace

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect() {
    if (!sessionBusIsKnown()) throw HostStorageError::keychain(0, "no session bus is known");
    // libsecret keeps one service object per process, bound to the service's connection of that time; a
    // keyring restarted since (or a start over) needs a new one.
    secret_service_disconnect();
    ErrorHolder holder;
    // Opening a session asks the service itself, so a bus with no Secret Service on it fails here.
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
        nullptr, &holder.error);
    if (!service) {
        throw HostStorageError::keychain(holder.error ? holder.error->code : 0,
                                         "no Secret Service answers: " + message(holder.error));
    }
    struct Unref {
        SecretService* service;
        ~Unref() { g_object_unref(service); }  // libsecret keeps the shared instance the password calls use
    } unref{service};

    // Items already kept stay where they are, and new ones go beside them: nothing is duplicated.
    if (auto holding = collectionHoldingItems(service)) {
        return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(std::move(*holding)));
    }
    auto collection = collectionForNewItems(service);
    if (!collection) {
        throw HostStorageError::cannotStore(
            0, "the keyring has no \"login\" or default collection to keep items in");
    }
    checkWrite(*collection);
    return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(std::move(*collection)));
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
    // An item kept in another collection is stored over there, never beside it.
    auto found = findItems(secret);
    const std::string collection = found.collection.empty() ? collection_ : found.collection;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    const gboolean stored = secret_password_store_binary_sync(schema(), collection.c_str(), itemLabel.c_str(),
                                                              value, nullptr, &holder.error, "service",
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
