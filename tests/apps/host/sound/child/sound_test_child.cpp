// Usage: velmor_sound_test_child <data folder> [--no-watchdog]. Reaches the server named by PULSE_SERVER,
// quiets the default output, prints the outcome on a line of its own and waits until it is killed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apps/host/sound/desktop_sound.hpp"
#include "apps/host/sound/pulse_connection.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "apps/host/system/session/restore_watchdog.hpp"
#include "kit/video/sound/quiet_record_file.hpp"

using namespace velmor;

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const bool watched = !(argc > 2 && std::strcmp(argv[2], "--no-watchdog") == 0);
    const std::filesystem::path folder = argv[1];
    if (watched && !hostsystem::RestoreWatchdog::start([folder] { hostsound::DesktopSound::putBackAfterHost(folder); })) {
        return 3;
    }
    auto connection = hostsound::PulseConnection::make();
    auto outputs = hostsound::PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(folder);
    hostsound::DesktopSound sound(outputs, file);
    sound.start();
    const int owner = 0;
    asio::io_context context;
    auto outcome = asio::co_spawn(context, sound.quiet(&owner), asio::use_future);
    context.run();
    std::printf("%s\n", std::string(video::sound::name(outcome.get())).c_str());
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
