#pragma once
// The host's secrets in one private file, for a computer where no Secret Service answers:
// host-secrets.json in the data folder, 0600 in a 0700 folder, replaced whole by an atomic save.

#include <filesystem>
#include <mutex>

#include "kit/hostsupport/host_secret_store.hpp"

namespace velmor::hostsystem {

class HostSecretsFile final : public hostsupport::HostSecretStore {
  public:
    static constexpr const char* fileName = "host-secrets.json";

    explicit HostSecretsFile(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const noexcept { return path_; }

    // An unreadable or damaged file throws HostStorageError::secretsFile, a failed save
    // dataFolderUnusable, each with the errno (0 for a damaged file). An add over an existing item throws
    // keychain with EEXIST.
    std::optional<std::vector<std::uint8_t>> read(hostsupport::HostSecret secret) override;
    void add(std::span<const std::uint8_t> bytes, hostsupport::HostSecret secret) override;
    void replace(std::span<const std::uint8_t> bytes, hostsupport::HostSecret secret) override;
    bool contains(hostsupport::HostSecret secret) override;
    void remove(hostsupport::HostSecret secret) override;

  private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace velmor::hostsystem
