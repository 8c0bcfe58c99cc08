// Arbitrary bytes as the paired-devices file: opening either loads a list or refuses with the file error,
// with or without a seal key. A list that loads keeps only devices whose id is derived from their valid key,
// and writing it out and opening it again gives the same devices.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

using namespace velmor::transport;

namespace {

// A fresh folder for one input, removed with it (libFuzzer ends without running exit handlers).
struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-fuzz-devices-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

template <class T>
T run(asio::awaitable<T> body) {
    asio::io_context context;
    std::optional<T> result;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        result = std::move(value);
    });
    context.run();
    return std::move(*result);
}

void run(asio::awaitable<void> body) {
    asio::io_context context;
    asio::co_spawn(context, std::move(body), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    context.run();
}

std::optional<FilePairedDeviceStore> open(const std::filesystem::path& path, std::optional<PairedDeviceFileSeal> seal) {
    try {
        return std::optional<FilePairedDeviceStore>(std::in_place, path, std::move(seal));
    } catch (const PairedDeviceFileError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folder folder;
    const auto path = folder.path / "paired-devices.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)open(path, PairedDeviceFileSeal(std::vector<std::uint8_t>(32, 0x5a)));

    auto store = open(path, std::nullopt);
    if (!store) return 0;
    const auto devices = run(store->allDevices());
    for (const auto& device : devices) {
        if (!ClientIdentity::isValidPublicKey(device.publicKey)) std::abort();
        if (!(device.id == DeviceID::fromPublicKey(device.publicKey))) std::abort();
    }
    if (devices.empty()) return 0;

    run(store->add(devices.front()));
    auto reopened = open(path, std::nullopt);
    if (!reopened) std::abort();
    if (run(reopened->allDevices()) != run(store->allDevices())) std::abort();
    return 0;
}
