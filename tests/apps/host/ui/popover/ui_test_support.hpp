#pragma once
// What the popover tests share: one QApplication per process (offscreen by default, Fusion style, fonts
// pinned to DejaVu through a private fontconfig file; on an X server the computer's own fonts), a fake
// model, a fake clock and widget helpers.

#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QStyleFactory>
#include <QWidget>

#include <gtest/gtest.h>

#include "apps/host/ui/popover_model.hpp"
#include "apps/host/ui/theme.hpp"
#include "apps/host/system/qr_matrix.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "tests/apps/host/system/qr_test_support.hpp"

namespace velmor::hostui::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fontconfig file that knows only the DejaVu fonts, so every run draws with the same glyphs.
inline std::string pinnedFontConfig() {
    const std::string folder = ::testing::TempDir() + "velmor-ui-fonts";
    std::filesystem::create_directories(folder + "/cache");
    const std::string path = folder + "/fonts.conf";
    std::ofstream(path)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
        << "  <cachedir>" << folder << "/cache</cachedir>\n</fontconfig>\n";
    return path;
}

// Ends the process's application after the last test, so that what it holds is given back.
class ApplicationEnd final : public ::testing::Environment {
  public:
    static QApplication*& app() {
        static QApplication* made = nullptr;
        return made;
    }
    void TearDown() override {
        delete app();
        app() = nullptr;
    }
};

// The process's application; `platform` is read once, by the first call.
inline QApplication& application(const char* platform = "offscreen") {
    static QApplication* app = [platform] {
        ::testing::AddGlobalTestEnvironment(new ApplicationEnd);
        ::setenv("QT_QPA_PLATFORM", platform, 1);
        // On an X server the application shows what people see: its fonts are found as the program's are,
        // through this computer's own font configuration.
        if (std::string_view(platform) != "xcb") ::setenv("FONTCONFIG_FILE", pinnedFontConfig().c_str(), 1);
        ::setenv("VELMOR_REDUCE_MOTION", "1", 1);
        const std::string runtime = ::testing::TempDir() + "velmor-ui-runtime-" + std::to_string(::getpid());
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        static int argc = 1;
        static char name[] = "velmor_host_ui_popover_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
        ApplicationEnd::app() = made;
        return made;
    }();
    return *app;
}

inline void processEvents() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Waits (pumping events) until `done` holds or the limit passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The widget laid out at its size and drawn.
inline QImage render(QWidget* widget) {
    widget->ensurePolished();
    if (!widget->isVisible() && widget->size().isEmpty()) widget->adjustSize();
    return widget->grab().toImage();
}

inline QColor pixel(const QImage& image, int x, int y) {
    return QColor(image.pixel(x, y));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

inline std::string describe(const QColor& c) {
    return "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + ")";
}

// Whether the widget is shown within its top-level (itself and every parent not hidden).
inline bool shown(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        if (w->isHidden()) return false;
    }
    return true;
}

// The texts of the shown labels under `root`, in tree order.
inline std::vector<std::string> shownTexts(const QWidget* root) {
    std::vector<std::string> texts;
    for (auto* label : root->findChildren<QLabel*>()) {
        if (shown(label) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    return texts;
}

inline bool showsText(const QWidget* root, const std::string& text) {
    for (const auto& t : shownTexts(root)) {
        if (t == text) return true;
    }
    return false;
}

// The widgets of a type under `root` (by their C++ type: not every control declares its own meta-object).
template <typename T>
std::vector<T*> childrenOf(const QWidget* root) {
    std::vector<T*> found;
    for (auto* child : root->findChildren<QWidget*>()) {
        if (auto* typed = dynamic_cast<T*>(child)) found.push_back(typed);
    }
    return found;
}

template <typename T>
T* findShown(const QWidget* root, const QString& text) {
    for (auto* child : root->findChildren<T*>()) {
        if (shown(child) && child->text() == text) return child;
    }
    return nullptr;
}

inline transport::DeviceID deviceID(std::uint8_t seed) {
    return transport::DeviceID{seed, seed};
}

inline transport::PairedDevice pairedDevice(std::uint8_t seed, std::string name) {
    transport::PairedDevice device;
    device.id = deviceID(seed);
    device.name = std::move(name);
    return device;
}

// `count` connected devices, the first with the id of `first`.
inline std::vector<hostapp::ConnectedInfo> connectedDevices(int count, std::uint8_t first = 1) {
    std::vector<hostapp::ConnectedInfo> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back({deviceID(static_cast<std::uint8_t>(first + i)), "Pad", false, {}});
    return devices;
}

// An open pairing offer with a short link and no code picture.
// An offer as the host makes one: a link with a token, the host's fingerprint, name and addresses, and
// its QR code.
inline hostapp::PairingOffer pairingOffer(Clock::time_point expiresAt = {}) {
    std::vector<std::uint8_t> token(transport::PairingLink::tokenByteCount);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::array<std::uint8_t, transport::CertificateFingerprint::byteCount> fingerprint{};
    for (std::size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<std::uint8_t>(255 - i * 7);
    const auto link = transport::PairingLink::url(transport::PairingLink::make(
        std::move(token), *transport::CertificateFingerprint::fromBytes(fingerprint), "Owner's computer",
        {*transport::IPAddress::parse("192.168.1.20"), *transport::IPAddress::parse("100.101.102.103")}, 47860));
    return {link, hostsystem::QRMatrix::encode(link), expiresAt, 4};
}

// The QR texts zbar reads in a picture (a screen grab, a rendered widget).
inline std::vector<std::string> scanQR(const QImage& picture) {
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        bytes.insert(bytes.end(), line, line + grey.width());
    }
    return velmor::testing::scanQR(bytes, grey.width(), grey.height());
}

// A model whose state the test writes and whose operations are recorded by name.
class FakeModel final : public PopoverModel, public PairingFace, public AnywhereFace, public SettingsFace {
  public:
    HostModelState values;
    std::optional<std::string> anywhereText;
    bool checkRunning = false;
    std::vector<std::string> calls;
    std::optional<std::filesystem::path> file;

    HostModelState state() const override { return values; }
    PairingFace& pairing() override { return *this; }
    AnywhereFace& anywhere() override { return *this; }
    SettingsFace& settings() override { return *this; }
    std::optional<std::string> anywhereWords() const override { return anywhereText; }
    bool isSetupCheckRunning() const override { return checkRunning; }
    void watch(std::function<void(Property)> changed) override { watchers.push_back(std::move(changed)); }
    // Tells the watchers that something changed and lets the GUI thread take it in.
    void publish(Property property = Property::phase) {
        for (auto& watcher : watchers) watcher(property);
        processEvents();
    }

    void setScreen(hostapp::Screen screen) override {
        calls.push_back("setScreen " + std::to_string(static_cast<int>(screen)));
        values.screen = screen;
    }
    void startPairing(bool fromGuide) override {
        calls.push_back(fromGuide ? "startPairing guide" : "startPairing");
    }
    void stopPairing(std::optional<std::uint64_t> serial) override {
        calls.push_back("stopPairing " + (serial ? std::to_string(*serial) : std::string("none")));
    }
    void copyPairingLink() override { calls.push_back("copyPairingLink"); }
    void cancelCommandLinePairing(std::uint64_t serial) override {
        calls.push_back("cancelCommandLinePairing " + std::to_string(serial));
    }
    void disconnect(const transport::DeviceID& device) override {
        calls.push_back("disconnect " + device.description());
    }
    void revoke(const transport::DeviceID& device) override {
        calls.push_back("revoke " + device.description());
    }
    void markDevicesSeen() override { calls.push_back("markDevicesSeen"); }
    void setDisplayLayout(hostsystem::DisplayLayoutChoice layout) override {
        calls.push_back("setDisplayLayout " + std::string(hostsystem::rawValue(layout)));
        values.displayLayout = layout;
    }
    void setKeepsReachable(bool on) override {
        calls.push_back(std::string("setKeepsReachable ") + (on ? "1" : "0"));
    }
    void setOpensAtLogin(bool on) override {
        calls.push_back(std::string("setOpensAtLogin ") + (on ? "1" : "0"));
    }
    void setSharesClipboard(bool on) override {
        calls.push_back(std::string("setSharesClipboard ") + (on ? "1" : "0"));
    }
    void setReachesFromAnywhere(bool on) override {
        calls.push_back(std::string("setReachesFromAnywhere ") + (on ? "1" : "0"));
    }
    void runSetupCheck() override { calls.push_back("runSetupCheck"); }
    void setRecordFolder(const std::filesystem::path& folder) override {
        calls.push_back("setRecordFolder " + folder.string());
    }
    void setCheckSetupOpen(bool open) override {
        calls.push_back(std::string("setCheckSetupOpen ") + (open ? "1" : "0"));
    }
    void go(hostapp::SetupStep step) override {
        calls.push_back("go " + std::to_string(static_cast<int>(step)));
    }
    void request(hostapp::HostPermission permission) override {
        calls.push_back("request " + std::string(hostapp::rawValue(permission)));
    }
    void relaunch() override { calls.push_back("relaunch"); }
    void perform(hostapp::SetupAction action) override { calls.push_back("perform " + describe(action)); }
    void setupGuideClosed() override { calls.push_back("setupGuideClosed"); }
    void refreshSystemState() override { ++refreshes; }
    void answerTypedPairing(bool pair, hostpairing::WindowID question) override {
        calls.push_back(std::string("answerTypedPairing ") + (pair ? "1 " : "0 ") + question.text());
    }
    int refreshes = 0;

    static std::string describe(const hostapp::SetupAction& action) {
        using Kind = hostapp::SetupAction::Kind;
        switch (action.kind) {
            case Kind::openSettings: return "openSettings " + std::string(hostapp::rawValue(action.permission));
            case Kind::answerAnywhere: return action.answer ? "answerAnywhere 1" : "answerAnywhere 0";
            case Kind::advance: return "advance";
            case Kind::back: return "back";
            case Kind::pair: return "pair";
            case Kind::finish: return "finish";
            case Kind::relaunch: return "relaunch";
        }
        return "?";
    }
    void startOver() override { calls.push_back("startOver"); }
    std::optional<std::filesystem::path> devicesFile() const override { return file; }
    void showInFiles(const std::filesystem::path& where) override {
        calls.push_back("showInFiles " + where.string());
    }
    void quit(std::chrono::milliseconds limit) override {
        calls.push_back("quit " + std::to_string(limit.count()));
    }
    void popoverShown(bool shown) override {
        calls.push_back(std::string("popoverShown ") + (shown ? "1" : "0"));
    }

  private:
    std::vector<std::function<void(Property)>> watchers;
};

class FakeUpdater final : public UpdaterView {
  public:
    bool usable = true;
    bool waiting = false;
    int checks = 0;
    bool isUsable() const override { return usable; }
    bool isUpdateWaiting() const override { return waiting; }
    void checkForUpdates() override { ++checks; }
};

// A clock the test moves; timers run when it passes their time.
class FakeClock {
  public:
    Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));

    ViewClock view() {
        ViewClock clock;
        clock.now = [this] { return now; };
        clock.after = [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> work) {
            pending.push_back({now + delay, QPointer<QObject>(context), std::move(work)});
        };
        return clock;
    }
    void advance(std::chrono::milliseconds by) {
        now += by;
        for (bool ran = true; ran;) {
            ran = false;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (pending[i].due > now) continue;
                auto timer = std::move(pending[i]);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                if (timer.context) timer.work();
                ran = true;
                break;
            }
        }
    }
    std::size_t waiting() const { return pending.size(); }

  private:
    struct Timer {
        Clock::time_point due;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    std::vector<Timer> pending;
};

// A test of views over the fake model and clock, in the process's application.
class ViewTest : public ::testing::Test {
  protected:
    void SetUp() override { application(); }

    FakeModel model;
    FakeClock clock;
};

}  // namespace velmor::hostui::testing
