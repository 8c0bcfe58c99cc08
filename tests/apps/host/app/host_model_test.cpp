/*
 * Drives a HostModel over faked services and checks what it publishes in its state, writes to the
 * settings and asks of the user interface. A test first prepares the fixture (permissions, stored
 * settings, the adjust hook), then makes the model, starts it where start-up matters, and acts on
 * it. Actions take effect on the model's strand after the call has returned, so the loop is run or
 * drained before the result is read. Fixture and model share the settings store and the fake
 * system, which is how a test sees what was stored or asked.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apps/host/app/display_services.hpp"
#include "apps/host/app/host_model.hpp"
#include "tests/apps/host/display/display_fakes.hpp"
#include "tests/apps/host/app/model_fixture.hpp"
#include "kit/hostsupport/host_control_client.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/support/atomic_file.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::hostapp::testing;

// Making the model with false means start() opens nothing and the phase does not move on, which
// lets other tests use such a model without a server.
TEST(HostModelTest, AModelThatDoesNotServeStaysStartingWithNothingOpen) {
    Fixture fixture;
    auto model = fixture.make(false);
    fixture.start(model);
    const auto state = model->state();
    EXPECT_EQ(state.phase, Phase::starting);
    EXPECT_FALSE(state.hasServer || state.hasStore || state.hasControl);
}

TEST(HostModelTest, StartsReadyAndPublishesTheServersState) {
    Fixture fixture;
    auto model = fixture.make();
    fixture.start(model);
    auto state = model->state();
    EXPECT_EQ(state.phase, Phase::ready);
    EXPECT_TRUE(state.hasServer);
    EXPECT_TRUE(state.hasStore);
    EXPECT_EQ(state.keyStorage, hostsupport::HostKeyStorage::loginKeychain);
    EXPECT_EQ(state.startFailure, std::nullopt);
    ASSERT_TRUE(state.port);
    // Compared with the constant so that publishing the preferred port in place of the one really
    // in use would fail.
    EXPECT_NE(*state.port, HostModel::preferredPort);
    fixture.stop(model);
}

TEST(HostModelTest, TheGuidesActionsMoveItsStepAndClosingItResetsTheStoredStep) {
    Fixture fixture;
    // Both missing: every step asks something of the owner.
    fixture.permissions = {false, false};
    auto model = fixture.make();
    fixture.start(model);
    auto step = [&] { return model->state().setupStep; };
    auto settle = [&] { fixture.drain(model); };

    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::back));
    settle();
    EXPECT_EQ(step(), SetupStep::screenRecording) << "nothing before the first step";
    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::advance));
    settle();
    EXPECT_EQ(step(), SetupStep::accessibility);
    // The step is stored as its position: screen recording is 0, accessibility 1, tailscale 3 and
    // anywhere 4. Changing the order of the steps would change the meaning of values already
    // stored.
    EXPECT_EQ(fixture.settings->stored("setupGuideStep"), hostsystem::SettingValue(1));

    // Nothing settles between these two calls, so they must be applied in the order they were
    // made: the answer is given on the anywhere step and moves the guide on to pairing.
    model->settingsAndGuide().goTo(SetupStep::anywhere);
    model->settingsAndGuide().perform(SetupAction::answerAnywhere(false));
    settle();
    EXPECT_EQ(model->state().anywhereChoice, std::optional(false));
    EXPECT_EQ(step(), SetupStep::pair);
    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::advance));
    settle();
    EXPECT_EQ(step(), SetupStep::pair) << "nothing after the last step";

    // Empties the requests gathered since start-up, so that the comparison below sees just what
    // finishing asks for. Finishing asks for the guide to be closed; the stored step is reset
    // later, by setupGuideClosed().
    fixture.requests(model);
    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::finish));
    settle();
    EXPECT_EQ(fixture.requests(model), std::vector<UIRequest>{UIRequest::closeSetupGuide});

    // An offer the guide made ends with the guide; one the popover made stays.
    for (const bool fromGuide : {true, false}) {
        SCOPED_TRACE(fromGuide ? "the guide's offer" : "the popover's offer");
        model->pairing().startPairing(fromGuide);
        ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().pairing.has_value(); }));
        model->settingsAndGuide().setupGuideClosed();
        settle();
        // For the guide's offer (true) this waits until no pairing is left. For the popover's
        // offer (false) it holds as long as the pairing is still there, which the settle before it
        // has given the model time to end wrongly.
        ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().pairing.has_value() != fromGuide; }));
        EXPECT_EQ(fixture.settings->stored("setupGuideSeen"), hostsystem::SettingValue(true));
        EXPECT_EQ(fixture.settings->stored("setupGuideStep"), hostsystem::SettingValue(0));
        EXPECT_EQ(step(), SetupStep::pair) << "the step shown stays until the guide opens again";
    }
    // The second pass leaves the popover's offer open, so it is ended here before the model stops.
    model->pairing().stopPairing();
    fixture.stop(model);
}

TEST(HostModelTest, TheGuidePassesOverAStepThatAsksNothingOfTheOwner) {
    Fixture fixture;
    // The desktop gives the screen but not the input.
    fixture.permissions = {true, false};
    auto model = fixture.make();
    fixture.start(model);
    auto step = [&] { return model->state().setupStep; };
    auto settle = [&] { fixture.drain(model); };
    // The guide starts on accessibility although no step was stored: screen recording is already
    // given and is passed over. Going back finds no earlier step to show, and asking for screen
    // recording by name lands on the next step that needs something.
    EXPECT_EQ(step(), SetupStep::accessibility);
    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::back));
    settle();
    EXPECT_EQ(step(), SetupStep::accessibility) << "no step shown before it";
    model->settingsAndGuide().perform(SetupAction::of(SetupAction::Kind::advance));
    settle();
    EXPECT_EQ(step(), SetupStep::reachability);
    model->settingsAndGuide().goTo(SetupStep::screenRecording);
    settle();
    EXPECT_EQ(step(), SetupStep::accessibility);

    // Check Again looks at the desktop again: input it gives now shows, and the guide then skips its step.
    fixture.permissions = {true, true};
    model->settingsAndGuide().request(HostPermission::accessibility);
    // The desktop is asked again asynchronously. Moving the guide before the new answer is
    // published would still stop at accessibility; afterwards both permission steps are passed
    // over and reachability comes up.
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().isAccessibilityGranted; }));
    model->settingsAndGuide().goTo(SetupStep::screenRecording);
    settle();
    EXPECT_EQ(step(), SetupStep::reachability);
    fixture.stop(model);
}

TEST(HostModelTest, AStorageFailureEndsStartUpWithItsStartFailure) {
    Fixture fixture;
    // Thrown while the storage is being opened. The model must turn this kind of error into the
    // devicesFileUnreadable start failure and not let it escape from start().
    fixture.storageFailure = [] {
        throw transport::PairedDeviceFileError(transport::PairedDeviceFileError::Kind::unreadable);
    };
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "storage") lines.emplace_back(line);
    });
    auto model = fixture.make();
    fixture.start(model);
    // The callback refers to the local list of lines, so it is taken out again before that list
    // goes out of scope and before other tests log anything.
    support::captureLogLines(nullptr);
    // The key storage is published through the model's strand as the storage reports it.
    EXPECT_TRUE(fixture.runner.runUntil([&] { return model->state().keyStorage.has_value(); }));
    const auto state = model->state();
    EXPECT_EQ(state.phase, Phase::failed);
    EXPECT_EQ(state.startFailure, hostsystem::StartFailure::devicesFileUnreadable);
    EXPECT_FALSE(state.hasServer || state.hasControl);
    EXPECT_EQ(state.keyStorage, hostsupport::HostKeyStorage::loginKeychain);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(lines.front().rfind("could not start: ", 0), 0u);
}

TEST(HostModelTest, ACopyThatFindsTheControlSocketServedEndsAlreadyRunning) {
    Fixture fixture;
    // Both models get this same socket path. The first has to be ready and serving it before the
    // second starts, or there would be nothing for the second to find.
    fixture.controlPath = (fixture.home.folder() / "control" / "velmorctl.sock").string();
    auto first = fixture.make();
    fixture.start(first);
    ASSERT_EQ(first->state().phase, Phase::ready);
    ASSERT_TRUE(first->state().hasControl);

    auto second = fixture.make();
    fixture.start(second);
    const auto state = second->state();
    EXPECT_EQ(state.phase, Phase::alreadyRunning);
    EXPECT_FALSE(state.hasServer || state.hasControl);
    fixture.stop(first);
}

TEST(HostModelTest, ARefreshThatFindsNothingNewNotifiesNobody) {
    Fixture fixture;
    auto model = fixture.make();
    fixture.start(model);
    // One refresh settles whatever start-up left in flight; the next must change nothing.
    fixture.runner.await<void>([model] { return model->refresh(); });
    // The changes gathered so far are thrown away here, so the next drain reports what the second
    // refresh alone changed.
    fixture.drain(model);
    fixture.runner.await<void>([model] { return model->refresh(); });
    EXPECT_TRUE(fixture.drain(model).empty());
    // With the clock moved by one second and all else equal, the time is the one property that may
    // be reported.
    fixture.now += 1s;
    fixture.runner.await<void>([model] { return model->refresh(); });
    EXPECT_EQ(fixture.drain(model), std::set<Property>{Property::now});
    fixture.stop(model);
}

// A failed save is reported, and the report says whether a removed device is among what is unsaved: it is
// not while only the re-sealing of a file opened with the earlier key waits to be written.
TEST(HostModelTest, AFailedSaveTellsWhetherARemovedDeviceIsUnsaved) {
    Fixture fixture;
    const auto url = fixture.home.folder() / "Velmor" / "paired-devices.json";
    // The file is written under the earlier key and later opened by a store that is given both.
    // That store can read it, but still has to write it again under the current key, which leaves
    // a save pending without any change to the devices.
    const transport::PairedDeviceFileSeal earlier(std::vector<std::uint8_t>(32, 0xE4));
    const transport::PairedDeviceFileSeal current(std::vector<std::uint8_t>(32, 0xC1));
    const auto phone = transport::ClientIdentity::fromRawRepresentation(std::vector<std::uint8_t>(32, 7));
    {
        // The block ends this store's life before the model opens its own on the same file.
        transport::FilePairedDeviceStore sealedEarlier(url, earlier);
        const transport::PairedDevice paired{phone.deviceID(), "Phone", phone.publicKey(), fixture.now};
        fixture.runner.run([&] { return sealedEarlier.add(paired); });
    }
    auto failing = std::make_shared<std::atomic<bool>>(true);  // read by writes on the blocking pool
    fixture.adjust = [&](HostModelServices& services) {
        services.openStorage = [&, failing](std::function<void(hostsupport::HostKeyStorage)> keyStorage)
            -> asio::awaitable<hostsupport::HostVault::Opened> {
            keyStorage(hostsupport::HostKeyStorage::loginKeychain);
            auto writer = [failing](const std::filesystem::path& where, std::string_view content) {
                // While the flag is set each write fails as if the disk were read-only. Once it is
                // cleared, the same writer really writes the file, so the model can recover
                // without being made again.
                if (*failing) throw std::system_error(std::make_error_code(std::errc::read_only_file_system));
                support::AtomicFile(where).write(content);
            };
            auto devices = std::make_shared<transport::FilePairedDeviceStore>(url, current, earlier, writer);
            co_return hostsupport::HostVault::Opened{fixture.identity, devices, false};
        };
    };
    auto model = fixture.make();
    fixture.start(model);
    ASSERT_EQ(model->state().phase, Phase::ready);
    auto refresh = [&] { fixture.runner.await<void>([model] { return model->refresh(); }); };

    refresh();
    // What is unsaved at this point is the re-sealing, with the phone still paired. The failure is
    // reported, but the removal flag must stay off.
    EXPECT_TRUE(model->state().hasReportedUnsavedDevices);
    EXPECT_FALSE(model->state().hasUnsavedRemoval);

    model->revoke(phone.deviceID());
    // The phone leaves the published list even though the file cannot be written. The next refresh
    // then has to report that the removal itself is unsaved.
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().paired.empty(); }));
    refresh();
    EXPECT_TRUE(model->state().hasReportedUnsavedDevices);
    EXPECT_TRUE(model->state().hasUnsavedRemoval);

    *failing = false;
    // Nothing is revoked or added again: a refresh after writing works once more is enough to save
    // what was waiting and clear both flags.
    refresh();
    EXPECT_FALSE(model->state().hasReportedUnsavedDevices);
    EXPECT_FALSE(model->state().hasUnsavedRemoval);
    fixture.stop(model);
}

// A display kept for a device's return goes when the owner unpairs that device or changes the display layout,
// through the display controller as the program hands it to the model.
TEST(HostModelTest, ADisplayKeptForADeviceGoesWhenItIsUnpairedOrTheLayoutChanges) {
    using hostdisplay::testing::Controller;
    const auto phone = transport::ClientIdentity::fromRawRepresentation(std::vector<std::uint8_t>(32, 7)).deviceID();
    struct Case {
        const char* what;
        std::function<void(HostModel&)> act;
    };
    const Case cases[] = {
        {"the device is unpaired", [&](HostModel& model) { model.revoke(phone); }},
        {"the layout changes",
         [](HostModel& model) {
             model.settingsAndGuide().setDisplayLayout(hostsystem::DisplayLayoutChoice::separate);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        hostdisplay::testing::HandClock clock;
        auto displays = std::make_shared<hostdisplay::testing::FakeDisplays>();
        displays->add({1, 0, 0, {}});
        displays->main = 1;
        auto controller = std::make_shared<Controller>(
            fixture.runner.io.get_executor(), std::make_shared<hostdisplay::testing::FakeProvider>(displays),
            displays, std::make_shared<hostdisplay::testing::FakeRecord>(), [] { return Controller::Layout::main; },
            Controller::Timing{}, clock.waiting());
        fixture.adjust = [&](HostModelServices& services) { useDisplayController(services, controller); };
        // The model does not serve here. Unpairing and the layout choice must reach the display
        // controller without a server running.
        auto model = fixture.make(false);
        fixture.start(model);
        // Runs the loop until the condition holds, moving the controller's clock on by at most 1 s meanwhile:
        // the display is kept for 5 s, so its own timer never ends it here.
        auto runUntil = [&](const std::function<bool()>& done) {
            // Starts at zero for each call. Two calls can run while the display is kept, the wait
            // for the release and the one for its removal, so at most 2 s of the 5 s pass and a
            // removal has to come from the action.
            auto moved = 0ms;
            return fixture.runner.runUntil([&] {
                if (moved < 1s) {
                    clock.runFor(fixture.runner.io, 10ms);
                    moved += 10ms;
                }
                return done();
            });
        };

        const auto owner = Controller::newOwner();
        std::optional<Controller::Outcome> shown;
        asio::co_spawn(fixture.runner.io, controller->show({589, 1278, 60}, owner),
                       [&](std::exception_ptr, Controller::Outcome outcome) { shown = outcome; });
        ASSERT_TRUE(runUntil([&] { return shown.has_value(); }));
        ASSERT_EQ(shown->kind, Controller::Outcome::Kind::shown);
        bool released = false;
        // The release names the phone by the text of its device ID, which makes the controller
        // keep the display for it. Revoking has to lead to the same name, or the first case would
        // leave the display standing.
        asio::co_spawn(fixture.runner.io, controller->release(owner, {phone.description()}),
                       [&](std::exception_ptr) { released = true; });
        ASSERT_TRUE(runUntil([&] { return released; }));
        ASSERT_TRUE(displays->find(shown->display)) << "the display is kept for the device";

        c.act(*model);
        // The fake's list of displays is asked, not the controller, so the display must really
        // have been taken away.
        EXPECT_TRUE(runUntil([&] { return !displays->find(shown->display); }));
        fixture.stop(model);
    }
}

TEST(HostModelTest, CreationReadsTheSettingsWithTheirDefaults) {
    struct Case {
        const char* what;
        std::function<void(hostsystem::MemorySettingsStore&)> stored;
        bool keepsReachable;
        bool sharesClipboard;
        SetupStep step;
        std::optional<bool> anywhere;
    };
    const Case cases[] = {
        {"nothing stored", [](auto&) {}, true, true, SetupStep::screenRecording, std::nullopt},
        {"stored values",
         [](auto& s) {
             s.store(false, "keepReachable");
             s.store(false, "shareClipboard");
             s.store(4, "setupGuideStep");
             s.store(true, "reachFromAnywhere");
         },
         false, false, SetupStep::anywhere, true},
        {"wrong types",
         [](auto& s) {
             // Values are not converted between types: the text "no" does not count as false, nor
             // the number 1 as a boolean. Both switches fall back to their default, which is on.
             s.store("no", "keepReachable");
             s.store(1, "shareClipboard");
             s.store("4", "setupGuideStep");
             s.store(9, "setupGuideStep");
         },
         true, true, SetupStep::screenRecording, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        // With neither permission given no step is passed over, so the step shown is the stored
        // one, such as 4 for anywhere, or the first.
        fixture.permissions = {false, false};
        c.stored(*fixture.settings);
        auto model = fixture.make(false);
        const auto state = model->state();
        EXPECT_EQ(state.keepsReachable, c.keepsReachable);
        EXPECT_EQ(state.sharesClipboard, c.sharesClipboard);
        EXPECT_EQ(state.setupStep, c.step);
        EXPECT_EQ(state.anywhereChoice, c.anywhere);
        ASSERT_TRUE(fixture.runner.runUntil([&] { return fixture.system->asked().size() == 1; }));
        // Creation asks the system once, with the value of the switch, so a stored false is passed
        // on as well and not just left out.
        EXPECT_EQ(fixture.system->asked(), std::vector<bool>{c.keepsReachable});
    }
}

TEST(HostModelTest, KeepingReachableChangesOnlyWhenTheSystemAgrees) {
    Fixture fixture;
    auto model = fixture.make(false);
    fixture.system->allowsKeepAwake = false;
    model->settingsAndGuide().setKeepsReachable(false);
    // The first of the two questions comes from the model's creation, the second from this change.
    fixture.runner.runUntil([&] { return fixture.system->asked().size() == 2; });
    EXPECT_TRUE(model->state().keepsReachable);
    // A refused change must leave the setting absent, not stored as true or false, so the default
    // still applies at the next start.
    EXPECT_EQ(fixture.settings->stored("keepReachable"), std::nullopt);
    fixture.system->allowsKeepAwake = true;
    model->settingsAndGuide().setKeepsReachable(false);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return !model->state().keepsReachable; }));
    EXPECT_EQ(fixture.settings->stored("keepReachable"), hostsystem::SettingValue(false));
}

TEST(HostModelTest, TheSwitchLearnsWhenThisComputerCannotBeKeptAwake) {
    Fixture fixture;
    fixture.system->allowsKeepAwake = false;
    auto model = fixture.make(false);
    // The hold taken at creation (keepReachable defaults to on) is refused.
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().cannotKeepAwake; }));
    fixture.system->allowsKeepAwake = true;
    // The switch is on by default, yet turning it on must ask the system anew. The agreement is
    // what clears the flag, so this cannot be skipped as a change to the same value.
    model->settingsAndGuide().setKeepsReachable(true);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return !model->state().cannotKeepAwake; }));
}

TEST(HostModelTest, TheChosenRecordFolderIsStored) {
    Fixture fixture;
    auto model = fixture.make(false);
    // A relative path must not end up in the settings. The absolute one is stored in its normal
    // form, so "Sync/./Velmor" becomes "Sync/Velmor".
    model->anywhere().setRecordFolder("relative/folder");
    model->anywhere().setRecordFolder("/home/owner/Sync/./Velmor");
    ASSERT_TRUE(fixture.runner.runUntil([&] { return fixture.settings->stored("reachableMacFolder").has_value(); }));
    EXPECT_EQ(fixture.settings->stored("reachableMacFolder"), hostsystem::SettingValue("/home/owner/Sync/Velmor"));
}

TEST(HostModelTest, TheReachChoiceAndTheGuideStepAreStoredWhenSet) {
    Fixture fixture;
    auto model = fixture.make(false);
    model->anywhere().setReachesFromAnywhere(true);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().anywhereChoice == std::optional(true); }));
    EXPECT_EQ(fixture.settings->stored("reachFromAnywhere"), hostsystem::SettingValue(true));
    model->settingsAndGuide().goTo(SetupStep::tailscale);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().setupStep == SetupStep::tailscale; }));
    EXPECT_EQ(fixture.settings->stored("setupGuideStep"), hostsystem::SettingValue(3));
    // Nothing was drained since the model was made, so this set covers both actions. The reach
    // choice accounts for two properties, the choice itself and the anywhere state that depends on
    // it; the step is the third.
    EXPECT_EQ(fixture.drain(model),
              (std::set<Property>{Property::anywhereChoice, Property::anywhere, Property::setupStep}));
}

TEST(HostModelTest, TheGuideOpensOnlyWhileSetupIsUnfinished) {
    struct Case {
        const char* what;
        std::optional<bool> seen;
        std::optional<bool> anywhere;
        bool permissions;
        std::vector<std::string> arguments;
        bool opens;
        SetupStep step;
    };
    const Case cases[] = {
        {"first run, nothing granted",
         std::nullopt,
         std::nullopt,
         false,
         {},
         true,
         SetupStep::screenRecording},
        {"seen, anywhere unanswered", true, std::nullopt, true, {}, true, SetupStep::anywhere},
        {"seen, anywhere answered", true, false, false, {}, false, SetupStep::screenRecording},
        // Both given: the two steps that would ask for them ask nothing, and the guide starts after them.
        {"reopened during setup", true, false, true, {"--reopen-setup"}, true, SetupStep::reachability},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        // An empty optional leaves the key out of the settings, which is not the same as storing
        // false: an answer of "no" to anywhere counts as answered and does not open the guide.
        if (c.seen) fixture.settings->store(*c.seen, "setupGuideSeen");
        if (c.anywhere) fixture.settings->store(*c.anywhere, "reachFromAnywhere");
        fixture.permissions = {c.permissions, c.permissions};
        auto model = fixture.make(true, c.arguments);
        fixture.start(model);
        auto requests = model->uiRequests();
        // Start-up makes its request before anybody listens, so the buffer is counted and the
        // stream is not awaited. In the third case missing permissions alone do not open the guide
        // again once it was seen and anywhere was answered.
        EXPECT_EQ(requests.bufferedCount() > 0, c.opens);
        EXPECT_EQ(model->state().setupStep, c.step);
        if (!c.opens) {
            EXPECT_EQ(fixture.settings->stored("setupGuideSeen"), hostsystem::SettingValue(true));
        }
        fixture.stop(model);
    }
}


// A notification server that tells when the model hands it the owner's answers.
class PreparedNotices final : public hostpairing::NotificationServer {
  public:
    asio::awaitable<std::optional<std::uint32_t>> notify(hostpairing::DesktopNotice) override { co_return std::nullopt; }
    asio::awaitable<void> close(std::uint32_t) override { co_return; }
    asio::awaitable<std::vector<std::string>> capabilities() override { co_return std::vector<std::string>{}; }
    // Drops the handler it is given and just tells that it was called. The hook below must be set
    // before the model starts, since calling an empty std::function throws.
    void setEvents(std::function<void(hostpairing::NotificationEvent)>) override { onPrepared(); }
    std::function<void()> onPrepared;
};

// Once listening, start-up follows the keyboard layout and is ready for the owner's answers to notifications
// before it first reads the server's state.
TEST(HostModelTest, StartUpFollowsTheKeyboardLayoutAndPreparesTheNotifierBeforeWatchingTheServer) {
    Fixture fixture;
    auto notices = std::make_shared<PreparedNotices>();
    std::mutex mutex;
    std::vector<std::string> steps;
    fixture.adjust = [&](HostModelServices& services) {
        services.pairing.notifications = notices;
        services.startKeyLayout = [&] {
            std::lock_guard lock(mutex);
            steps.push_back("key layout");
        };
    };
    auto model = fixture.make();
    // Set after make because it reads the model, and before start because start-up is what calls
    // it.
    notices->onPrepared = [&] {
        std::lock_guard lock(mutex);
        // The port appears in the state with the first refresh. Finding one here would mean the
        // server's state was read too early, and the different text makes the comparison below
        // fail.
        steps.push_back(model->state().port ? "notifier, after a refresh" : "notifier");
    };
    fixture.start(model);
    EXPECT_EQ(model->state().phase, Phase::ready);
    {
        std::lock_guard lock(mutex);
        // The whole list is compared, so a step that ran twice or in the other order fails as
        // well.
        EXPECT_EQ(steps, (std::vector<std::string>{"key layout", "notifier"}));
    }
    fixture.stop(model);
}

// The control socket's status carries what the streaming session reports of the sound and where the secrets
// are kept.
TEST(HostModelTest, TheControlStatusCarriesTheSoundAndTheSecretsFile) {
    Fixture fixture;
    fixture.controlPath = (fixture.home.folder() / "control" / "velmorctl.sock").string();
    std::optional<hostsupport::HostSoundStatus> sound;
    std::mutex mutex;
    fixture.adjust = [&](HostModelServices& services) {
        // Asked for when a status is put together, possibly while the test changes the value,
        // hence the lock on both sides.
        services.soundStatus = [&] {
            std::lock_guard lock(mutex);
            return sound;
        };
        services.secretsFile = [&]() -> std::optional<std::filesystem::path> {
            return fixture.home.folder() / "Velmor" / "host-secrets.json";
        };
    };
    auto model = fixture.make();
    fixture.start(model);
    hostsupport::HostControlClient client(*fixture.controlPath);
    // Sends a real request through the socket, with client and model running on the same loop. An
    // answer without a status fails the test but yields an empty one, so the callers can still
    // read it.
    auto status = [&] {
        auto answer = fixture.runner.await<hostsupport::HostControlResponse>(
            [&] { return client.send(hostsupport::HostControlRequest(hostsupport::HostControlRequest::Command::status)); });
        EXPECT_TRUE(answer.status);
        return answer.status.value_or(hostsupport::HostControlStatus{});
    };
    EXPECT_EQ(status().sound, std::nullopt);
    {
        std::lock_guard lock(mutex);
        // No refresh is requested between the two statuses, so the second shows the new value just
        // because the service is asked for each request and its answer is not kept from start-up.
        sound = hostsupport::HostSoundStatus{true, false, true};
    }
    const auto now = status();
    EXPECT_EQ(now.sound, (hostsupport::HostSoundStatus{true, false, true}));
    EXPECT_EQ(now.secretsFile, (fixture.home.folder() / "Velmor" / "host-secrets.json").string());
    fixture.stop(model);
}

// The refresh timer waits an hour here. The stop ends it at once and waits for it: once the stop has returned,
// nothing of the model is left waiting, and the loop runs out of work (a timer still waiting would hold it
// for the hour).
TEST(HostModelTest, TheStopEndsTheRefreshTimerWithoutWaitingForItsPeriod) {
    Fixture fixture;
    auto model = fixture.make();
    fixture.start(model);
    ASSERT_EQ(model->state().phase, Phase::ready);
    fixture.stop(model);
    fixture.runner.drain();
    // A loop that has run out of work stays stopped, and run_for would return at once without
    // running anything. The restart clears that, so a timer left behind would really be waited
    // for.
    fixture.runner.io.restart();
    fixture.runner.io.run_for(30s);  // returns once nothing is left to run
    // True when the loop ended for lack of work. Had the 30 s run out with a timer still waiting,
    // the loop would not count as stopped.
    EXPECT_TRUE(fixture.runner.io.stopped());
}

}  // namespace
}  // namespace velmor::hostapp
