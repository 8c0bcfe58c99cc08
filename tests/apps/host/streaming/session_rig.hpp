#pragma once
// A streaming session over the fakes of capture_fakes.hpp, and the display requests the tests send.
#include <chrono>
#include <functional>
#include <utility>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "tests/apps/host/streaming/capture_fakes.hpp"

namespace velmor::hoststreaming::testing {

using protocol::VideoCodecSet;
using Reason = protocol::Disconnect::Reason;

// A session over fakes: the main display 1 (1920×1080) and display 2 (1280×800, to its right), a pipeline
// over the synthetic source, the recording engine, a scripted device-display service and a hand-moved clock
// that every sleep moves at once.
struct SessionRig {
    asio::io_context context;
    ManualClock clock;
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(clock);
    std::shared_ptr<SyntheticSource> source = std::make_shared<SyntheticSource>();
    RecordingEngine engine;
    std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
    std::shared_ptr<FakeVirtualDisplays> virtuals = std::make_shared<FakeVirtualDisplays>(*inventory);
    std::shared_ptr<CapturePipeline> pipeline;
    std::shared_ptr<StreamSession> session;
    std::shared_ptr<NullPoster> poster = std::make_shared<NullPoster>();
    std::vector<std::uint64_t> attempts;  // clock readings at every capture apply
    std::vector<std::chrono::nanoseconds> sleeps;
    bool allowed = true;
    bool holdsLongSleeps = false;
    // Sleeps this long or longer wait for the test to move the clock past their end.
    std::chrono::nanoseconds holdsSleepsFrom = std::chrono::nanoseconds::max();
    struct Held {
        std::uint64_t until;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::vector<Held> held;
    std::vector<std::shared_ptr<ScriptedConnection>> connections;

    // Moves the clock on, ending the held sleeps that are due.
    void advance(std::uint64_t micros) {
        clock.advance(micros);
        for (auto& h : held) {
            if (h.timer && h.until <= clock.now()) {
                h.timer->cancel();
                h.timer.reset();
            }
        }
        settle();
    }

    explicit SessionRig(std::function<void(StreamSession::Platform&)> adjust = {}) {
        inventory->add(display(1, 0, 0, 1920, 1080, true, std::vector<std::uint8_t>(16, 1), "Main"));
        inventory->add(display(2, 1920, 0, 1280, 800, false, std::vector<std::uint8_t>(16, 2), "Side"));
        source->listing = [inventory = inventory] {
            std::vector<DisplayID> ids;
            for (const auto& d : inventory->displays()) ids.push_back(d.id);
            return ids;
        };
        CapturePipeline::Platform sp;
        sp.source = source;
        sp.queue = queue;
        auto make = engine.makeEncoder();
        sp.makeEncoder = [this, make](const video::VideoEncoderConfiguration& c, video::VideoEncoder::Output o) {
            attempts.push_back(clock.now());
            return make(c, std::move(o));
        };
        sp.now = clock.function();
        sp.runBlocking = [](std::function<void()> work) -> asio::awaitable<void> {
            work();
            co_return;
        };
        sp.sleep = [this](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            clock.advance(span);
            co_return;
        };
        pipeline = CapturePipeline::make(std::move(sp));
        auto p = sessionPlatform(inventory, virtuals, pipeline, clock.function());
        p.sleep = [this](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            sleeps.push_back(span);
            if ((holdsLongSleeps && span >= std::chrono::seconds(1)) || span >= holdsSleepsFrom) {
                // Waits until the test moves the clock past its end.
                auto timer = std::make_shared<asio::steady_timer>(context, asio::steady_timer::time_point::max());
                held.push_back({clock.now() + ManualClock::countOf(span), timer});
                try {
                    co_await timer->async_wait(asio::use_awaitable);
                } catch (...) {
                }
                co_return;
            }
            clock.advance(span);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        p.captureAllowed = [this] { return allowed; };
        if (adjust) adjust(p);
        session = StreamSession::make(context.get_executor(), std::move(p));
    }
    ~SessionRig() {
        for (auto& c : connections) c->inbox.finish();
        for (auto& h : held) {
            if (h.timer) h.timer->cancel();
        }
        settle();
        leaveAll();
        run(pipeline->stop());
        settle();
    }
    // Every device the rig joined leaves at once, which ends the session.
    void leaveAll() {
        for (auto& c : connections) {
            if (auto m = session->member(c.get())) session->memberLeft(m);
        }
    }

    std::pair<std::shared_ptr<ScriptedConnection>, std::shared_ptr<SessionMember>> member(
        VideoCodecSet codecs = VideoCodecSet::h264, std::uint16_t maxFPS = 60) {
        auto joined = joinScripted(*session, poster, codecs, maxFPS, clock.function());
        connections.push_back(joined.first);
        return joined;
    }
    template <class T>
    T run(asio::awaitable<T> body) {
        return runOn(context, session->strand(), std::move(body));
    }
    void run(asio::awaitable<void> body) {
        runOn(context, session->strand(), std::move(body));
    }
    void spawn(asio::awaitable<void> body) {
        asio::co_spawn(session->strand(), std::move(body), asio::detached);
    }
    void settle() {
        context.restart();
        while (context.poll() > 0) {
        }
    }
    // The clock moves on and the capture delivers a picture, which is encoded and forwarded.
    void nextPicture(std::uint64_t afterMicros) {
        clock.advance(afterMicros);
        source->latest()->deliver(clock.now());
        engine.flush();
        queue->runDue();
        settle();
    }
    // The member's device asks for a display, and the session's work runs until it rests: the owner's request
    // is applied (its first one configures the capture), another member's is answered.
    void asks(const std::shared_ptr<SessionMember>& from, protocol::ConfigureDisplay request) {
        run(session->handle(protocol::Message(request), from));
        settle();
    }
    // The member's device says in its hello that it sends passwords, and the session learns so, as it does
    // when the member's messages start.
    void sendsPasswords(const std::shared_ptr<ScriptedConnection>& connection, const std::shared_ptr<SessionMember>& m) {
        connection->peer = protocol::PeerCapabilities("1.0 +" + protocol::PeerCapability::password().name());
        run(session->learnPeer(m));
    }
    // Runs the session's work until the condition holds, for work that waits on other threads; false when it
    // does not within the limit.
    template <class Condition>
    bool until(Condition condition) {
        return runUntil(context, condition);
    }
    int configurations() const { return static_cast<int>(attempts.size()); }
};

inline transport::DeviceID deviceNumber(std::uint64_t n) { return transport::DeviceID{n, n}; }

// A scripted device joining through the session's own rules, with an injector over the rig's poster.
struct Joining {
    std::shared_ptr<ScriptedConnection> connection;
    bool joined = false;
};

inline Joining join(SessionRig& rig, VideoCodecSet codecs, std::optional<transport::DeviceID> device) {
    Joining j;
    j.connection = std::make_shared<ScriptedConnection>(codecs);
    rig.connections.push_back(j.connection);
    auto injector = std::make_shared<hostinput::InputInjector>(hostinput::DisplayMapping{}, rig.poster, rig.clock.function());
    j.joined = rig.run(rig.session->join(j.connection, injector, device));
    return j;
}

inline const VideoCodecSet sharing = VideoCodecSet::h264 | VideoCodecSet::severalDevices;

inline protocol::ConfigureDisplay fitDevice(std::uint16_t w = 393, std::uint16_t h = 852, std::uint8_t scale = 3) {
    protocol::ConfigureDisplay r;
    r.widthPoints = w;
    r.heightPoints = h;
    r.scale = scale;
    r.maxFPS = 60;
    r.options = protocol::DisplayOptions{protocol::DisplayMode::fitDevice, protocol::DisplayTextSize::standard};
    return r;
}

inline protocol::ConfigureDisplay macDisplay() {
    auto r = fitDevice();
    r.options->mode = protocol::DisplayMode::macDisplay;
    return r;
}

// A display request whose small pictures keep a test of many frames quick.
inline protocol::ConfigureDisplay tinyMacDisplay() {
    auto r = macDisplay();
    r.widthPoints = 64;
    r.heightPoints = 48;
    r.scale = 1;
    return r;
}

inline const VideoCodecSet deviceCodecs = VideoCodecSet::h264 | VideoCodecSet::displayOptions | VideoCodecSet::multipleDisplays;

}  // namespace velmor::hoststreaming::testing
