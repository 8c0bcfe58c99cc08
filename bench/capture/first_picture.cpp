// The device's first picture of its own display, and then its pictures while the display changes, through the
// whole host as its owner runs it: velmor-host on X11 (a private Xorg dummy) and on GNOME on Wayland (a private
// headless GNOME), each in one run of this program, with a device made of the device-end ClientConnection over
// QUIC on 127.0.0.1 in a network namespace of the run's own. Unlike capture_to_device, the road goes through
// the display request: the host's display controller makes and arranges the device's display (an output or
// monitor on X11, a virtual monitor on GNOME), the capture starts on it, and the encoder, the sender and the
// device's decoder follow.
//
// Each round starts a fresh host (nothing kept from an earlier device) and pairs and connects the device; then:
// - first_picture_ms: from sending the display request to the device's first decoded picture of the size the
//   host configured;
// - configured_ms: from the request to the host's answer that the display is configured;
// - grab_to_decoded_p50_ms / _p90_ms: with a window on the device's display changing colour 20 times a
//   second for 3 s, each decoded picture from the capture stamp its frame carries (the grab on X11; on GNOME
//   the copy out of the compositor's buffer) to its decoding on the device.
// Reported as medians over the rounds. How loaded the machine was is reported as load_1min. VELMOR_BENCH_HOST
// names another velmor-host to run instead of this build's (to compare two builds on the same machine).
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "apps/host/system/x11/x_connection.hpp"
#include "bench/support/median.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "tests/apps/host/program/host_process.hpp"
#include "tests/apps/host/program/live_device.hpp"
#include "tests/apps/host/streaming/x11_fixture.hpp"
#include "tests/servers/gtk_test_window.hpp"
#include "tests/servers/headless_gnome.hpp"
#include "tests/servers/x_server.hpp"

namespace {

using namespace velmor;
using namespace velmor::hostapp;
using namespace std::chrono_literals;
using protocol::Message;
using bench::median;

constexpr int rounds = 3;
constexpr int deviceWidth = 1178;
constexpr int deviceHeight = 2556;
// Only a bound on each wait; the figures are the times measured.
constexpr auto stepLimit = 60s;

std::uint64_t nowMicros() { return transport::TransportClock::monotonicMicros(); }

double percentile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(at * static_cast<double>(values.size())))];
}

// What the device sees: when its first picture of the device's size was decoded, and each decoded picture's
// time since its capture stamp.
struct Seen {
    std::mutex mutex;
    std::optional<std::uint64_t> firstPictureMicros;
    std::optional<std::uint64_t> configuredMicros;
    // The picture size the host configured (the device's display at this desktop's pixels per point).
    std::pair<int, int> size{0, 0};
    std::vector<double> sinceGrabMillis;
    bool timesPictures = false;

    void follow(hostapp::testing::DeviceLoop& loop, transport::wiring::ClientConnection& connection) {
        loop.spawn(readMessages(connection.messages(), this));
        loop.spawn(decodeFrames(connection.frames(), this));
    }

  private:
    static asio::awaitable<void> readMessages(support::EventStream<Message> messages, Seen* into) {
        while (auto message = co_await messages.next()) {
            if (const auto* configured = message->as<protocol::DisplayConfigured>()) {
                std::lock_guard lock(into->mutex);
                if (!into->configuredMicros) into->configuredMicros = nowMicros();
                into->size = {configured->widthPixels, configured->heightPixels};
            }
        }
    }
    static asio::awaitable<void> decodeFrames(support::EventStream<video::EncodedFrame> frames, Seen* into) {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            std::vector<video::DecodedPicture> pictures;
            try {
                pictures = decompressor->decompress(decoder.sampleBuffer(*frame));
            } catch (const std::exception&) {
                continue;
            }
            if (pictures.empty()) continue;
            const auto now = nowMicros();
            std::lock_guard lock(into->mutex);
            const auto& picture = pictures.back();
            if (!into->firstPictureMicros && picture.width == into->size.first && picture.height == into->size.second) {
                into->firstPictureMicros = now;
            }
            if (into->timesPictures && now > frame->captureTimestampMicros) {
                into->sinceGrabMillis.push_back(static_cast<double>(now - frame->captureTimestampMicros) / 1000.0);
            }
        }
    }
};

// A desktop the host serves: its environment for the host, and a window on the device's display that changes.
struct Desktop {
    virtual ~Desktop() = default;
    virtual std::map<std::string, std::string> environment() const = 0;
    // Covers the device's display with a window that change() repaints; false when it cannot.
    virtual bool cover(std::string& failure) = 0;
    virtual void change() = 0;
    // Whether the desktop still shows the device's display (a round waits until it has gone).
    virtual bool showsDevicesDisplay() const = 0;
};

// The Xorg dummy at two pixels a point; the device's display is the main one, at the root's origin.
struct X11Desktop : Desktop {
    std::unique_ptr<velmor::testing::XServer> server;
    std::unique_ptr<hostsystem::XConnection> x;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    int turn = 0;

    bool start(std::string& failure) {
        server = velmor::testing::XServer::startDummy({}, &failure);
        if (!server) return false;
        x = hostsystem::XConnection::open(server->displayName());
        if (!x) return false;
        // Two pixels a point, as on GNOME: the device's display has the same pixels on both desktops.
        hoststreaming::testing::setDesktopDpi(*x, 192);
        return true;
    }
    std::map<std::string, std::string> environment() const override { return {{"DISPLAY", server->displayName()}}; }
    bool cover(std::string&) override {
        if (window) return true;
        auto* c = x->raw();
        window = xcb_generate_id(c);
        const std::uint32_t values[] = {0x000000, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, deviceWidth, deviceHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        x->sync();
        return true;
    }
    void change() override {
        auto* c = x->raw();
        const std::uint32_t colour = (turn++ % 2) ? 0x20b040 : 0x3050c0;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, deviceWidth, deviceHeight};
        xcb_poly_fill_rectangle(c, window, gc, 1, &all);
        xcb_flush(c);
    }
    bool showsDevicesDisplay() const override {
        auto listed = velmor::testing::runChild({"/usr/bin/xrandr", "-display", server->displayName(), "--query"},
                                                {}, 20s);
        return listed.out.find(std::to_string(deviceWidth) + "x" + std::to_string(deviceHeight) + "+") !=
               std::string::npos;
    }
    void uncover() {
        if (!window) return;
        xcb_destroy_window(x->raw(), window);
        x->sync();
        window = 0;
    }
};

// The headless GNOME; the device's display is a virtual monitor at two pixels a point.
struct GnomeDesktop : Desktop {
    std::unique_ptr<velmor::testing::HeadlessGnome> gnome;
    std::unique_ptr<velmor::testing::GtkTestWindow> window;

    bool start(std::string& failure) {
        gnome = velmor::testing::HeadlessGnome::start(&failure);
        return gnome != nullptr;
    }
    std::map<std::string, std::string> environment() const override {
        return {{"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"DBUS_SESSION_BUS_ADDRESS", gnome->busAddress()},
                {"PIPEWIRE_RUNTIME_DIR", gnome->runtimeFolder()},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    bool cover(std::string& failure) override {
        window = velmor::testing::GtkTestWindow::open(*gnome, deviceWidth, deviceHeight, 2, &failure,
                                                      velmor::testing::GtkTestWindow::Changes::paint);
        return window != nullptr;
    }
    void change() override { window->change(); }
    bool showsDevicesDisplay() const override {
        return gnome->displayState().find("Virtual remote monitor") != std::string::npos;
    }
};

struct RoundFigures {
    double firstPictureMillis = 0;
    double configuredMillis = 0;
    std::vector<double> sinceGrabMillis;
};

// One round: a fresh host, a device that pairs, connects and asks for its display. Nothing (with the failure)
// when a step did not come in time.
std::optional<RoundFigures> oneRound(Desktop& desktop, pid_t network, std::string& failure) {
    const auto home = hostapp::testing::freshFolder();
    std::optional<RoundFigures> figures;
    {
        hostapp::testing::HostProcess::Options options;
        options.onTerminal = false;
        options.joinsNamespaceOf = network;
        options.environment = desktop.environment();
        // Another build of the host to compare with (the same run measures both desktops for it).
        if (const char* other = std::getenv("VELMOR_BENCH_HOST")) options.program = other;
        hostapp::testing::HostProcess host(home, options);
        if (!velmor::testing::waitUntil(
                [&] { return host.fileOutput().find("listening for phones") != std::string::npos; }, stepLimit)) {
            failure = "the host did not start:\n" + host.fileOutput();
        } else {
            hostapp::testing::DeviceLoop device;
            transport::ClientIdentity identity;
            auto client = hostapp::testing::pairAndConnect(host, device, identity,
                                                           hostapp::testing::deviceConfiguration());
            Seen seen;
            seen.follow(device, *client);
            const auto asked = nowMicros();
            device.await(client->send(Message(hostapp::testing::phoneDisplay())));
            const bool pictured = velmor::testing::waitUntil(
                [&] {
                    std::lock_guard lock(seen.mutex);
                    return seen.firstPictureMicros.has_value();
                },
                stepLimit);
            if (!pictured) {
                failure = "no picture of the device's display:\n" + host.fileOutput();
            } else if (!desktop.cover(failure)) {
                failure = "no window on the device's display: " + failure;
            } else {
                {
                    std::lock_guard lock(seen.mutex);
                    seen.timesPictures = true;
                }
                for (int i = 0; i < 60; ++i) {
                    desktop.change();
                    std::this_thread::sleep_for(50ms);  // the pace of the changes, not a wait for anything
                }
                std::lock_guard lock(seen.mutex);
                figures = RoundFigures{static_cast<double>(*seen.firstPictureMicros - asked) / 1000.0,
                                       seen.configuredMicros
                                           ? static_cast<double>(*seen.configuredMicros - asked) / 1000.0
                                           : 0.0,
                                       seen.sinceGrabMillis};
            }
            device.await(client->disconnect());
            device.stop();
        }
        host.stop();
    }
    std::filesystem::remove_all(home);
    if (figures && !velmor::testing::waitUntil([&] { return !desktop.showsDevicesDisplay(); }, stepLimit)) {
        failure = "the device's display stayed after the host stopped";
        figures.reset();
    }
    return figures;
}

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

template <typename D>
void firstPicture(benchmark::State& state) {
    if (!hostapp::testing::canMakeNamespaces()) {
        state.SkipWithError("network namespaces or an X server are not available here");
        return;
    }
    for (auto _ : state) {
        hostapp::testing::PrivateNetwork network;
        D desktop;
        std::string failure;
        if (!desktop.start(failure)) {
            state.SkipWithError(("the desktop did not start: " + failure).c_str());
            return;
        }
        std::vector<double> first;
        std::vector<double> configured;
        std::vector<double> sinceGrab;
        for (int r = 0; r < rounds; ++r) {
            auto figures = oneRound(desktop, network.holder(), failure);
            if (!figures) {
                state.SkipWithError(failure.c_str());
                return;
            }
            first.push_back(figures->firstPictureMillis);
            configured.push_back(figures->configuredMillis);
            sinceGrab.insert(sinceGrab.end(), figures->sinceGrabMillis.begin(), figures->sinceGrabMillis.end());
            if constexpr (std::is_same_v<D, X11Desktop>) desktop.uncover();
            if constexpr (std::is_same_v<D, GnomeDesktop>) desktop.window.reset();
        }
        state.counters["first_picture_ms"] = median(first);
        state.counters["first_picture_max_ms"] = *std::max_element(first.begin(), first.end());
        state.counters["configured_ms"] = median(configured);
        state.counters["grab_to_decoded_p50_ms"] = percentile(sinceGrab, 0.5);
        state.counters["grab_to_decoded_p90_ms"] = percentile(sinceGrab, 0.9);
        state.counters["pictures_timed"] = static_cast<double>(sinceGrab.size());
        state.counters["load_1min"] = loadAverage();
    }
}

BENCHMARK(firstPicture<X11Desktop>)->Name("x11/first_picture")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(firstPicture<GnomeDesktop>)->Name("gnome/first_picture")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
