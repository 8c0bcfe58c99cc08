// The owner's notifications on a real notification server (python3-dbusmock's, on a private bus): what is
// shown, the owner's clicks turned into answers, and a question left behind by an earlier run.

#include "apps/host/pairing/pairing_notifier.hpp"

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "kit/support/blocking_pool.hpp"
#include "tests/servers/notification_daemon.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostpairing {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;

// A bus with the mock server, and an io_context on a thread of its own for the code under test.
class NotifierTest : public ::testing::Test {
  protected:
    // The work guard already exists here, so run() does not return while there is nothing to do
    // yet.
    void SetUp() override { thread_ = std::thread([this] { io.run(); }); }
    void TearDown() override {
        // The order matters: the notifiers go before the buses they use, and closing a bus through
        // run() still needs the io thread. Only then may the loop be stopped and its thread
        // joined.
        notifiers_.clear();
        for (auto& bus : buses_) run<void>([bus]() -> asio::awaitable<void> {
            bus->close();
            co_return;
        });
        // The pool is shared by the whole process, so jobs this test started must end here and not
        // run on into the next test.
        support::BlockingPool::shared().waitUntilIdle();
        guard_.reset();
        io.stop();  // a closed bus may still hold a wait on its descriptor
        thread_.join();
    }

    // Runs the body on the strand and blocks the test's thread until it is done; an exception in
    // the body is thrown again here. It must not be called from the io thread, which would then
    // wait for itself.
    template <typename T>
    T run(std::function<asio::awaitable<T>()> body) {
        return asio::co_spawn(strand, std::move(body), asio::use_future).get();
    }

    // May be called more than once in a test, to play an earlier and a later run: each notifier
    // gets its own bus connection, but all share the record file.
    std::shared_ptr<PairingNotifier> notifier(const std::string& address) {
        auto bus = hostsystem::DBusConnection::openAddress(io.get_executor(), address);
        buses_.push_back(bus);
        auto made = std::make_shared<PairingNotifier>(strand, std::make_shared<FreedesktopNotifications>(bus),
                                                      record);
        // The callbacks keep a bare pointer to the fixture, which holds as TearDown() lets go of
        // the notifiers before the fixture ends.
        made->onTypedAnswer = [this](bool pair, TypedQuestionNotice notice) {
            // The test's thread polls these results while the io thread may be adding to them.
            std::lock_guard lock(mutex);
            answers.emplace_back(pair, notice);
        };
        made->onOpen = [this] {
            std::lock_guard lock(mutex);
            ++opened;
        };
        notifiers_.push_back(made);
        return made;
    }

    int answerCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(answers.size());
    }
    int openCount() {
        std::lock_guard lock(mutex);
        return opened;
    }

    // The strand and the work guard are built from the io_context and the record's path from the
    // bus folder, so both sources must stay declared before them.
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    velmor::testing::SessionBus bus;
    // Inside the private bus's folder, so tests do not find each other's record.
    std::filesystem::path record = bus.folder() / "runtime" / "typed-pairing-question";
    std::mutex mutex;
    std::vector<std::pair<bool, TypedQuestionNotice>> answers;
    int opened = 0;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
    std::thread thread_;
    std::vector<std::shared_ptr<hostsystem::DBusConnection>> buses_;
    std::vector<std::shared_ptr<PairingNotifier>> notifiers_;
};

TEST_F(NotifierTest, ShowsNoticesAndTheQuestionAndTurnsClicksIntoAnswers) {
    velmor::testing::NotificationDaemon daemon(bus);
    auto notifier = this->notifier(bus.address());
    // Every test prepares the notifier before posting.
    run<void>([notifier] { return notifier->prepare(); });

    // A plain notice, its device name escaped for a server that reads markup.
    run<void>([notifier] {
        return notifier->post("New device paired", PairingNotifier::Words::pairedBody("<a href=\"x\">Pad</a> & Co"));
    });
    ASSERT_TRUE(daemon.waitFor("Notify"));
    // In the call, 0 asks for a new notification and -1 leaves the expiry to the server. The angle
    // brackets and the ampersand are escaped, the quotes are not.
    EXPECT_EQ(daemon.callsStartingWith("Notify").back(),
              "Notify \"Velmor\" 0 \"velmor-host\" \"New device paired\" \"&lt;a href=\"x\"&gt;Pad&lt;/a&gt; &amp; Co can now "
              "see and control this computer. Open Velmor to review paired devices.\" [] "
              "{\"sound-name\": \"message-new-instant\", \"desktop-entry\": \"velmor-host\"} -1");

    // The question (id 2: the notice above was 1).
    const auto window = WindowID::random();
    TypedPairingQuestion question{"Ann's Pad", transport::TypedPairingRoute::internet};
    run<void>([&] { return notifier->askTypedPairingAgain(question, window); });
    // Actions come in pairs of key and label. The question offers opening the app and refusing,
    // but no button that pairs directly.
    EXPECT_EQ(daemon.callsStartingWith("Notify").back(),
              "Notify \"Velmor\" 0 \"velmor-host\" \"Pair Ann's Pad?\" \"Connecting over the internet\" "
              "[\"default\", \"Open Velmor\", \"dont-pair\", \"Don't Pair\"] "
              "{\"sound-name\": \"message-new-instant\", \"desktop-entry\": \"velmor-host\"} -1");
    EXPECT_TRUE(run<bool>([&] { return notifier->isTypedQuestionDelivered(window); }));
    // The question is known by its window: another window's id must not match while this one is on
    // show.
    EXPECT_FALSE(run<bool>([&] { return notifier->isTypedQuestionDelivered(WindowID::random()); }));

    // Sent before the click on the question, so that an answer wrongly made from it would come
    // first and show in the counts below without a fixed wait.
    daemon.invoke(1, "dont-pair");  // a plain notice takes no answers
    daemon.invoke(2, "dont-pair");
    ASSERT_TRUE(waitUntil([&] { return answerCount() == 1; }));
    EXPECT_EQ(answers[0].first, false);
    // The answer carries both the window and the question's own id, so the receiver can tell which
    // question it belongs to.
    EXPECT_EQ(answers[0].second, (TypedQuestionNotice{window, question.id}));
    daemon.invoke(2, "default");
    ASSERT_TRUE(waitUntil([&] { return openCount() == 1; }));
    // Opening the app is not an answer, so the count stays at one.
    EXPECT_EQ(answerCount(), 1);

    // Asked again: the question replaces itself.
    run<void>([&] { return notifier->askTypedPairingAgain(question, window); });
    // The second argument is the id to replace: 2 where the first question had 0. The server keeps
    // the id, so no number is used up.
    EXPECT_NE(daemon.callsStartingWith("Notify").back().find("\"Velmor\" 2 \"velmor-host\""), std::string::npos);

    // Dismissed by the owner: no longer delivered.
    daemon.closed(2);
    // The signal arrives on the io thread some time later, so the state is asked for again and
    // again, each time on the strand.
    ASSERT_TRUE(waitUntil([&] { return !run<bool>([&] { return notifier->isTypedQuestionDelivered(window); }); }));

    // Ended: taken away by its id.
    run<void>([&] { return notifier->askTypedPairingAgain(question, window); });
    run<void>([&] { return notifier->typedQuestionEnded(); });
    // Dismissing 2 left nothing to replace, so the question asked again was a new notification
    // with the next id, 3.
    EXPECT_TRUE(daemon.waitFor("CloseNotification", "3"));
    // With the question gone, the record must go too, or the next run would try to close an id
    // that is no longer its own.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(NotifierTest, AServerWithoutMarkupGetsTheTextAsItIs) {
    // The list lacks "body-markup", which is how a server says that it reads markup. Escaped text
    // would show there as "&lt;b&gt;".
    velmor::testing::NotificationDaemon daemon(bus, std::vector<std::string>{"body", "actions"});
    auto notifier = this->notifier(bus.address());
    run<void>([notifier] { return notifier->prepare(); });
    run<void>([notifier] { return notifier->post("T", "<b>Pad</b> & Co"); });
    ASSERT_TRUE(daemon.waitFor("Notify"));
    EXPECT_NE(daemon.callsStartingWith("Notify").back().find("\"<b>Pad</b> & Co\""), std::string::npos);
}

TEST_F(NotifierTest, APlainNoticeOpensThePopoverWhenClickedWhereTheServerOffersActions) {
    velmor::testing::NotificationDaemon daemon(bus, std::vector<std::string>{"body", "actions"});
    auto notifier = this->notifier(bus.address());
    run<void>([notifier] { return notifier->prepare(); });
    run<void>([notifier] { return notifier->post("New device paired", "Pad can now see and control this computer."); });
    ASSERT_TRUE(daemon.waitFor("Notify"));
    // With "actions" among the server's abilities, even a plain notice gets the default action,
    // which stands for a click on the notice itself.
    EXPECT_NE(daemon.callsStartingWith("Notify").back().find("[\"default\", \"Open Velmor\"]"), std::string::npos);
    daemon.invoke(1, "default");
    ASSERT_TRUE(waitUntil([&] { return openCount() == 1; }));
    // The same click on a plain notice must open the app without counting as an answer to a
    // question.
    EXPECT_EQ(answerCount(), 0);
}

TEST_F(NotifierTest, AQuestionLeftByAnEarlierRunIsClosedByTheNextOne) {
    velmor::testing::NotificationDaemon daemon(bus);
    {
        auto earlier = this->notifier(bus.address());
        run<void>([earlier] { return earlier->prepare(); });
        run<void>([&] {
            return earlier->askTypedPairingAgain(TypedPairingQuestion{"Pad", transport::TypedPairingRoute::localNetwork},
                                                 WindowID::random());
        });
        // Asking alone writes the record, before any click, so it is there however the run ends.
        ASSERT_TRUE(std::filesystem::exists(record));
    }  // the earlier run ends without taking its question away
    // Nothing has been closed so far, so the close seen below can only come from the next
    // notifier's prepare().
    EXPECT_TRUE(daemon.callsStartingWith("CloseNotification").empty());
    auto next = this->notifier(bus.address());
    run<void>([next] { return next->prepare(); });
    // The question was the first notification on this server, so the id read back from the record
    // is 1.
    EXPECT_TRUE(daemon.waitFor("CloseNotification", "1"));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(NotifierTest, WithoutAServerNoticesAreDropped) {
    // Made directly and not through notifier(), as there is no notification service to hand over:
    // the pointer is null, and each call below must still complete.
    auto notifier = std::make_shared<PairingNotifier>(strand, nullptr, record);
    run<void>([notifier] { return notifier->prepare(); });
    run<void>([notifier] { return notifier->post("T", "B"); });
    const auto window = WindowID::random();
    run<void>([&] { return notifier->askTypedPairingAgain(TypedPairingQuestion{}, window); });
    EXPECT_FALSE(run<bool>([&] { return notifier->isTypedQuestionDelivered(window); }));
    // A question that was never shown leaves no record, so a later run has nothing to close.
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace velmor::hostpairing
