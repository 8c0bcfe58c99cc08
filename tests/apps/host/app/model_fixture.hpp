#pragma once
// The host model's test fixture: private data folders, a loop run until a condition holds, a hand-moved
// continuous clock, and recording fakes of the system, the stop paths and the streaming session.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/app/host_model.hpp"
#include "apps/host/app/settings_and_guide.hpp"
#include "apps/host/system/storage/settings_store.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::hostapp::testing {

using namespace std::chrono_literals;

// A private data folder for the test's process, so the host's lock and files stay out of the real home.
class DataHome {
  public:
    DataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-model-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    }
    ~DataHome() { std::filesystem::remove_all(folder_); }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
};

struct Runner {
    asio::io_context io;
    // How long runUntil waits when not told.
    std::chrono::milliseconds limit = 10s;

    ~Runner() { drain(); }
    // Work out on the blocking pool posts back here: lets it come back, and what it starts run, until neither
    // the pool nor the loop has anything ready.
    void drain() {
        auto& pool = support::BlockingPool::shared();
        for (int round = 0; round < 1000; ++round) {
            pool.waitUntilIdle();
            io.restart();
            if (io.poll() == 0 && pool.inFlight() == 0) break;
        }
    }
    bool runUntil(const std::function<bool()>& done,
                  std::optional<std::chrono::milliseconds> within = std::nullopt) {
        return velmor::testing::runUntil(io, done, within.value_or(limit));
    }
    // Runs what is ready for a few short rounds.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.run_for(1ms);
        }
    }
    // Runs `body` on the loop until it finishes; gives its result and throws what it threw.
    template <typename T>
    T await(std::function<asio::awaitable<T>()> body) {
        struct Outcome {
            std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
            std::exception_ptr failure;
        };
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(
            io,
            [body = std::move(body), outcome]() -> asio::awaitable<void> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await body();
                        outcome->value.emplace(true);
                    } else {
                        outcome->value.emplace(co_await body());
                    }
                } catch (...) {
                    outcome->failure = std::current_exception();
                }
            },
            asio::detached);
        if (!runUntil([&] { return outcome->value.has_value() || outcome->failure; })) {
            throw std::runtime_error("the awaited work did not finish");
        }
        if (outcome->failure) std::rethrow_exception(outcome->failure);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
    }
    void run(std::function<asio::awaitable<void>()> body) { await<void>(std::move(body)); }
};

// The model asks the system off its strand, on the blocking pool.
class RecordingSystem final : public hostsystem::HostSystem {
  public:
    std::atomic<bool> allowsKeepAwake = true;
    std::atomic<bool> opens = false;
    bool keepAwake(bool on) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(on);
        return allowsKeepAwake;
    }
    bool openNewCopy(const std::vector<std::string>& arguments) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(arguments);
        return opens;
    }
    void showInFiles(const std::filesystem::path&) override {}
    std::vector<bool> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::vector<std::string>> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<bool> asked_;
    std::vector<std::vector<std::string>> opened_;
};

// Continuous time moved by hand: a sleep moves it on by its duration at once. Read from the pool's threads
// too, hence atomic.
class ManualClock {
  public:
    using TimePoint = support::ContinuousClock::time_point;
    TimePoint now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
    void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
    std::chrono::nanoseconds since(TimePoint start) const { return now() - start; }
    HostModelClock clock() {
        return {[this] { return now(); },
                [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
                    advance(duration);
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }};
    }

  private:
    std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1000s).count()};
};

// The stop paths' steps in the order they ran, each with the clock's time since the recorder's start.
class StepRecorder {
  public:
    struct Step {
        std::string name;
        std::chrono::nanoseconds at;
    };
    explicit StepRecorder(ManualClock& clock) : clock_(clock), start_(clock.now()) {}
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        steps_.push_back({std::move(name), clock_.since(start_)});
    }
    void restart() {
        std::lock_guard lock(mutex_);
        start_ = clock_.now();
        steps_.clear();
    }
    std::vector<Step> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& step : steps()) out.push_back(step.name);
        return out;
    }
    std::optional<std::chrono::nanoseconds> at(const std::string& name) const {
        for (const auto& step : steps())
            if (step.name == name) return step.at;
        return std::nullopt;
    }

  private:
    ManualClock& clock_;
    ManualClock::TimePoint start_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
};

// A streaming session run by the test: it ends when told, refuses joins once ending, and holds input as
// its `held` function says.
class FakeSession final : public StreamSessionHandle {
  public:
    std::function<std::int64_t()> held = [] { return std::int64_t(0); };
    bool refused = false;
    bool started = false;
    std::vector<std::optional<transport::DeviceID>> joined;

    asio::awaitable<void> run() override { co_await end_.value(); }
    asio::awaitable<bool> join(std::shared_ptr<transport::wiring::HostConnection>,
                               std::optional<transport::DeviceID> device) override {
        if (ending_) co_return false;
        joined.push_back(device);
        co_return true;
    }
    std::int64_t unreleased() const override { return held(); }
    bool captureWasRefused() const override { return refused; }
    bool captureHasStarted() const override { return started; }
    asio::awaitable<void> dropDisplay(transport::DeviceID device) override {
        dropped.push_back(device);
        co_return;
    }
    asio::awaitable<void> sendConfigured() override {
        ++retold;
        co_return;
    }
    std::vector<transport::DeviceID> dropped;
    int retold = 0;

    void beginEnding() { ending_ = true; }
    void finish() {
        ending_ = true;
        end_.resolveValue(true);
    }

  private:
    bool ending_ = false;
    support::OneShot<bool> end_;
};

struct Fixture {
    // Work the model left on the blocking pool (a display close the quit no longer waited for) still records
    // into the members below: it ends before they go.
    ~Fixture() { runner.drain(); }

    DataHome home;
    Runner runner;
    std::shared_ptr<hostsystem::MemorySettingsStore> settings =
        std::make_shared<hostsystem::MemorySettingsStore>();
    std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Velmor Host");
    std::function<void()> storageFailure;  // throws to fail the open
    std::optional<std::string> controlPath;
    hostapp::HostPermissions permissions{true, true};
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    ManualClock clock;
    StepRecorder recorder{clock};
    // Sessions the model made, in order; `shapeSession` sets each up as it is made.
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::function<void(FakeSession&)> shapeSession;
    // A hung sound output takes all of the time it is given.
    std::atomic<bool> soundHangs = false;
    std::mutex soundMutex;
    std::vector<std::chrono::milliseconds> soundLimits;
    std::vector<std::chrono::milliseconds> releaseLimits;  // under soundMutex too
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> armed;
    // The steps done by the time the quit told the program it had finished, once per telling.
    std::vector<std::vector<std::string>> quitFinishedAfter;
    std::function<void(HostModelServices&)> adjust;

    std::shared_ptr<HostModel> make(bool startsServer = true, std::vector<std::string> arguments = {}) {
        HostModelServices services;
        services.system = system;
        services.computerName = []() -> asio::awaitable<std::string> { co_return "Test Computer"; };
        services.permissions = [this] { return permissions; };
        services.openStorage = [this](std::function<void(hostsupport::HostKeyStorage)> keyStorage)
            -> asio::awaitable<hostsupport::HostVault::Opened> {
            keyStorage(hostsupport::HostKeyStorage::loginKeychain);
            if (storageFailure) storageFailure();
            co_return hostsupport::HostVault::Opened{
                identity,
                std::make_shared<transport::FilePairedDeviceStore>(
                    home.folder() / "Velmor" / "paired-devices.json", std::nullopt),
                false};
        };
        services.devicesFile = home.folder() / "Velmor" / "paired-devices.json";
        services.controlSocketPath = [this] { return controlPath; };
        services.isFree = [](std::uint16_t) { return false; };  // any free port: tests never take 47860
        services.wallClock = [this] { return now; };
        services.refreshInterval = 1h;  // tests refresh by hand
        services.clock = clock.clock();
        services.makeSession = [this](auto, std::optional<transport::DeviceID>) {
            auto session = std::make_shared<FakeSession>();
            if (shapeSession) shapeSession(*session);
            sessions.push_back(session);
            return session;
        };
        services.stopping.releaseInput = [this](std::chrono::milliseconds limit) {
            {
                std::lock_guard lock(soundMutex);
                releaseLimits.push_back(limit);
            }
            recorder.add("releaseInput");
        };
        services.stopping.restoreSound = [this](std::chrono::milliseconds limit) {
            {
                std::lock_guard lock(soundMutex);
                soundLimits.push_back(limit);
            }
            if (soundHangs) clock.advance(limit);
            recorder.add("restoreSound");
        };
        services.stopping.closeDisplay = [this] { recorder.add("closeDisplay"); };
        services.stopping.armDeadline = [this](std::chrono::nanoseconds after, std::string why) {
            armed.emplace_back(after, std::move(why));
        };
        services.stopping.quitFinished = [this] { quitFinishedAfter.push_back(recorder.names()); };
        services.pairing.endPairing = [this]() -> asio::awaitable<void> {
            recorder.add("endPairing");
            co_return;
        };
        services.stopAnywhere = [this]() -> asio::awaitable<void> {
            recorder.add("stopAnywhere");
            co_return;
        };
        if (adjust) adjust(services);
        return HostModel::make(runner.io.get_executor(), std::move(services),
                               hostsystem::HostSettings(settings), startsServer, std::move(arguments));
    }

    void start(const std::shared_ptr<HostModel>& model) {
        runner.await<void>([model] { return model->start(); });
    }
    void stop(const std::shared_ptr<HostModel>& model) {
        runner.await<void>([model] { return model->quitSequence().stop(); });
    }
    std::vector<std::chrono::milliseconds> limits() {
        std::lock_guard lock(soundMutex);
        return soundLimits;
    }
    std::vector<std::chrono::milliseconds> releases() {
        std::lock_guard lock(soundMutex);
        return releaseLimits;
    }
    // Requests the model made of the views so far.
    std::vector<UIRequest> requests(const std::shared_ptr<HostModel>& model) {
        std::vector<UIRequest> seen;
        auto stream = model->uiRequests();
        while (auto request = stream.tryNext()) seen.push_back(*request);
        return seen;
    }
    std::set<Property> drain(const std::shared_ptr<HostModel>& model) {
        runner.io.restart();
        runner.io.poll();
        std::set<Property> seen;
        auto changes = model->changes();
        while (auto change = changes.tryNext()) seen.insert(*change);
        return seen;
    }
};

// A device's connection that waits for the owner's answer to a pairing, and lingers briefly when it closes.
inline transport::wiring::ClientConnectionConfiguration deviceConfiguration() {
    transport::ClientConfiguration session(protocol::Hello::makeAppVersion("Pad 1.0", {}),
                                           protocol::Capabilities{protocol::VideoCodecSet::h264, 60});
    transport::wiring::ClientConnectionConfiguration c(session.waitingForOwner());
    c.connector.closeLinger = 50ms;
    return c;
}

}  // namespace velmor::hostapp::testing
