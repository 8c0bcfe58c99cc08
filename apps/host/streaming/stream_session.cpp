// The streaming session's core: its members, ownership, the routing of each member's messages, its workers
// and its life from the first join to the end.
#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"
#include "kit/video/annex_b.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

// Builds the session in two steps, because the parts need a weak pointer to it, which exists only
// once a shared pointer owns it. The rosters hold that weak pointer: a strong one would form a
// cycle, with the session owning the part and the part's roster owning the session. A session made
// by the constructor alone has no video, sound or relay part.
std::shared_ptr<StreamSession> StreamSession::make(asio::any_io_executor executor, Platform platform) {
    auto session = std::make_shared<StreamSession>(std::move(executor), std::move(platform));
    // The session's parts may outlive it (a worker finishing its turn): their rosters then read it empty and
    // ended.
    std::weak_ptr<StreamSession> weak = session;
    std::function<std::vector<std::shared_ptr<SessionMember>>()> members = [weak] {
        auto s = weak.lock();
        return s ? s->state_.members : std::vector<std::shared_ptr<SessionMember>>{};
    };
    // Wider than isEnding below: when the only member has discarded its input, the session is over
    // although isEnding is still false.
    std::function<bool()> isOver = [weak] {
        auto s = weak.lock();
        return !s || s->isOver();
    };
    std::function<bool()> isEnding = [weak] {
        auto s = weak.lock();
        return !s || s->state_.isEnding;
    };
    std::function<bool()> isApplied = [weak] {
        auto s = weak.lock();
        return s && s->state_.applied.has_value();
    };

    SessionVideoFeed::Roster roster;
    roster.members = members;
    roster.holdsPlace = [weak] {
        auto s = weak.lock();
        return s && s->state_.heldPlace.has_value();
    };
    roster.isApplied = isApplied;
    roster.isOver = isOver;
    session->video_ = std::make_shared<SessionVideoFeed>(session->platform_.pipeline, session->platform_.now,
                                                         std::move(roster));

    SessionSoundFeed::Roster hearing;
    hearing.members = members;
    hearing.isOver = isOver;
    hearing.isEnding = isEnding;
    // Needs an applied configuration that includes sound, and a capture that is not down. The wish
    // for sound in the session's state is not enough, since the running capture may have begun
    // without it.
    hearing.isCapturingSound = [weak] {
        auto s = weak.lock();
        return s && s->state_.applied && s->state_.applied->capturesSound && !s->state_.isCaptureDown;
    };
    hearing.soundWasAsked = [weak] {
        auto s = weak.lock();
        // The wish is recorded once, so later calls do not start another configuration.
        if (!s || s->state_.capturesSound) return;
        s->state_.capturesSound = true;
        // A running capture starts recording sound; a first configuration records it by itself.
        if (s->state_.applied || s->state_.isConfiguring) {
            // The lambda holds the session strongly, so it lives until the configuration is done.
            asio::co_spawn(s->strand_, [s] { return s->configureInTurn(false); }, asio::detached);
        }
    };
    session->sound_ = std::make_shared<SessionSoundFeed>(session->strand_, session->platform_.sound,
                                                         session->platform_.now, session->platform_.sleep,
                                                         std::move(hearing));

    SessionRelay::Roster relaying;
    relaying.members = members;
    relaying.isApplied = isApplied;
    relaying.isOver = isOver;
    relaying.isEnding = isEnding;
    relaying.mapping = [weak] {
        auto s = weak.lock();
        return s ? s->state_.mapping : hostinput::DisplayMapping{};
    };
    // The guard tells members apart by number and device together, so two connections of one
    // device remain distinct.
    relaying.isTypingPassword = [weak](const SessionMember& m) {
        auto s = weak.lock();
        return s && s->state_.passwordGuard.holdsFor({m.number, m.device}, s->platform_.now());
    };
    relaying.tellConfigured = [weak](std::vector<std::shared_ptr<SessionMember>> to) -> asio::awaitable<void> {
        auto s = weak.lock();
        if (s) co_await s->sendConfigured(std::move(to));
    };
    session->relay_ = std::make_shared<SessionRelay>(session->strand_, session->platform_.helpers,
                                                     session->platform_.now, session->platform_.sharesClipboard,
                                                     std::move(relaying));
    return session;
}

// Fills in each optional platform function that was left empty, so the rest of the code can call
// them without a check. The pipeline, inventory and virtual display get no default here. The
// helpers may stay null and are checked before use in this code.
StreamSession::StreamSession(asio::any_io_executor executor, Platform platform)
    : strand_(asio::make_strand(executor)),
      platform_(std::move(platform)),
      owner_(hostdisplay::VirtualDisplayController::newOwner()) {
    if (!platform_.now) {
        platform_.now = [] { return transport::TransportClock::monotonicMicros(); };
    }
    if (!platform_.sleep) platform_.sleep = support::sleepContinuous;
    if (!platform_.captureAllowed) {
        platform_.captureAllowed = [] { return true; };
    }
    if (!platform_.declareUserActivity) {
        platform_.declareUserActivity = [] {};
    }
    if (!platform_.sharesClipboard) {
        platform_.sharesClipboard = [] { return true; };
    }
    if (!platform_.runBlocking) platform_.runBlocking = support::sharedRunBlocking();
    // Must come after the sleep default above, because it is given that function.
    debounce_ = std::make_unique<LatestOnly>(strand_, platform_.sleep);
    // Until a configuration is applied, the main display is assumed and the client size equals its
    // bounds. For a display of 1920 by 1080, client positions therefore map one to one.
    auto main = platform_.inventory->mainDisplay();
    state_.display = main;
    auto bounds = platform_.inventory->bounds(main);
    state_.mapping.displayBounds = bounds;
    state_.mapping.clientWidth = bounds.width;
    state_.mapping.clientHeight = bounds.height;
}

StreamSession::~StreamSession() = default;

// Members

std::shared_ptr<SessionMember> StreamSession::addMember(std::shared_ptr<MemberConnection> connection,
                                                        std::shared_ptr<hostinput::InputInjector> injector,
                                                        std::optional<transport::DeviceID> device) {
    // Appends the member at the back and starts nothing: no message loop, no welcome and no look
    // at a held place. join does those steps.
    auto m = std::make_shared<SessionMember>();
    m->connection = std::move(connection);
    m->injector = std::move(injector);
    m->device = device;
    // Numbers only count up, so a later connection is not taken for an earlier one by the password
    // guard.
    m->number = nextMemberNumber_++;
    if (m->injector) {
        m->injector->setMapping(state_.mapping);
    }
    if (device) {
        state_.servedDevices.insert(*device);
    }
    state_.members.push_back(m);
    // Counts a member whose input is not yet released. The matching release happens once, in
    // removeMember or at the refused start of run.
    unreleased_->add();
    return m;
}

// Returns the place the member had, or nothing when it was already gone, so a second call for the
// same member changes nothing. There is no wait in here, so the list and the state that depends on
// it change together.
std::optional<std::size_t> StreamSession::removeMember(const std::shared_ptr<SessionMember>& member) {
    auto it = std::find(state_.members.begin(), state_.members.end(), member);
    if (it == state_.members.end()) {
        return std::nullopt;
    }
    auto index = static_cast<std::size_t>(it - state_.members.begin());
    state_.members.erase(it);
    // Lets go of whatever the member still holds down. The mark keeps the injector and the count
    // from being released twice when run has already done it.
    if (!member->hasReleased) {
        if (member->injector) member->injector->releaseAll();
        member->hasReleased = true;
        unreleased_->release();
    }
    state_.passwordGuard.memberLeft(member->number);
    if (state_.switchedBy == member->connection) {
        state_.switchedBy.reset();
    }
    // The last departure ends the session: join refuses from now on, and finishing this stream
    // wakes run for its shutdown.
    if (state_.members.empty()) {
        state_.isEnding = true;
        ended_.finish();
    }
    return index;
}

void StreamSession::memberLeft(const std::shared_ptr<SessionMember>& member) {
    removeMember(member);
}

// Also serves as the membership test after a wait: null means that the connection's member has
// been removed.
std::shared_ptr<SessionMember> StreamSession::member(const MemberConnection* connection) const {
    for (const auto& m : state_.members) {
        if (m->connection.get() == connection) return m;
    }
    return nullptr;
}

// False for an empty list, so a session without members counts as over.
bool StreamSession::hasLiveMember() const {
    return std::any_of(state_.members.begin(), state_.members.end(),
                       [](const auto& m) { return !m->connection->hasDiscardedInput(); });
}

bool StreamSession::isOver() const {
    return state_.isEnding || !hasLiveMember();
}

asio::awaitable<void> StreamSession::learnPeer(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    auto peer = co_await member->connection->peerCapabilities();
    if (!peer) {
        // Without capabilities the device is taken not to mark its passwords, which the password
        // guard is told with each input.
        member->sendsPasswords = false;
        co_return;
    }
    // Character keys need all three: a device that announces them, a platform that offers them and
    // an injector to use them.
    if (peer->contains(protocol::PeerCapability::keys()) && platform_.characterKeys && member->injector) {
        member->injector->setCharacterKeys(platform_.characterKeys);
    }
    member->sendsPasswords = peer->contains(protocol::PeerCapability::password());
}

// Sorts the message into a kind for the password guard and returns its verdict. A key event with
// isDown false becomes a key with isRelease true, so the guard can tell letting go from pressing.
// Other message types stay of kind other.
bool StreamSession::admitsInput(const protocol::Message& message, const SessionMember& member) {
    using Input = hostinput::PasswordGuard::Input;
    Input input = Input::other;
    bool isRelease = false;
    bool isPassword = false;
    if (message.as<protocol::PointerMove>()) {
        input = Input::pointerMove;
    } else if (const auto* b = message.as<protocol::PointerButton>()) {
        input = Input::pointerButton;
        isRelease = !b->isDown;
    } else if (message.as<protocol::Scroll>()) {
        input = Input::scroll;
    } else if (const auto* k = message.as<protocol::KeyEvent>()) {
        input = Input::key;
        isRelease = !k->isDown;
    } else if (const auto* t = message.as<protocol::TextInput>()) {
        input = Input::text;
        isPassword = t->isPassword;
    } else if (message.as<protocol::PasteText>()) {
        input = Input::pasteText;
    }
    return state_.passwordGuard.admits({member.number, member.device}, input, isRelease, isPassword,
                                       member.sendsPasswords, platform_.now());
}

asio::awaitable<void> StreamSession::closeAll(protocol::Disconnect::Reason reason) {
    // A copy, because members may leave the list while a close is awaited.
    auto members = state_.members;
    for (const auto& m : members) {
        co_await bestEffort(m->connection->close(reason));
    }
}

// Membership and the session's life

asio::awaitable<bool> StreamSession::join(std::shared_ptr<MemberConnection> connection,
                                          std::shared_ptr<hostinput::InputInjector> injector,
                                          std::optional<transport::DeviceID> device) {
    // Puts the new connection at the place its device is due, then starts it. The front of the
    // list is the owner, whose request decides the configuration, so the insert position also
    // decides who is in charge.
    auto self = shared_from_this();
    if (state_.isEnding) co_return false;
    auto caps = co_await connection->capabilities();
    // The session may have begun to end while the capabilities were read.
    if (state_.isEnding) co_return false;
    auto m = std::make_shared<SessionMember>();
    m->connection = std::move(connection);
    m->injector = std::move(injector);
    m->device = device;
    m->number = nextMemberNumber_++;
    if (m->injector) m->injector->setMapping(state_.mapping);
    // Missing capabilities count as a device that cannot share the session.
    bool shares = caps && caps->codecs.contains(protocol::VideoCodecSet::severalDevices);
    auto& members = state_.members;
    // A device that cannot share becomes owner at once, and a place held for a reconnecting owner
    // is given up.
    if (!shares) {
        state_.heldPlace.reset();
        members.insert(members.begin(), m);
    } else {
        auto same = device ? std::find_if(members.begin(), members.end(),
                                          [&](const auto& other) { return other->device == device; })
                           : members.end();
        // The new connection goes directly before the device's old one and takes over its request.
        // With A, B in the list, a returning A gives new A, old A, B. When the old A then leaves,
        // its index is 1, so leave does not see an owner departing.
        if (same != members.end()) {
            m->request = (*same)->request;
            // The insert happens before any further wait, so the iterator found above is still
            // valid.
            members.insert(same, m);
        } else if (state_.heldPlace && device && state_.heldPlace->device == *device) {
            // The old connection has already left, but its place is held. The device returns to
            // the front with its earlier request, ahead of whoever moved up; clearing the hold
            // makes the pending timeout do nothing.
            m->request = state_.heldPlace->request;
            state_.heldPlace.reset();
            members.insert(members.begin(), m);
        } else {
            members.push_back(m);
        }
    }
    if (device) state_.servedDevices.insert(*device);
    co_await joined(m, !shares);
    co_return true;
}

asio::awaitable<void> StreamSession::joined(std::shared_ptr<SessionMember> member, bool startsAfresh) {
    auto self = shared_from_this();
    unreleased_->add();
    // No workers means that run has not got that far; it starts the loops of the members present
    // itself. Starting one here as well would give the connection two readers.
    if (!workers_.empty()) startLoop(member);
    // The new device gets the pointer's picture with the next report.
    if (platform_.helpers) co_await platform_.helpers->forgetCursorImage();
    if (!startsAfresh) {
        co_await welcome(member);
        co_return;
    }
    std::weak_ptr<SessionMember> weak = member;
    // A device that starts afresh gets a second to send its own request, which is then handled by
    // asked. Only one that stays silent is welcomed with the current configuration.
    sleepThen(1s, [self, weak]() -> asio::awaitable<void> {
        auto m = weak.lock();
        if (!m || m->request) co_return;
        // The weak pointer can still lock after the member was removed, as long as something else
        // holds it, so membership is checked separately.
        if (std::find(self->state_.members.begin(), self->state_.members.end(), m) == self->state_.members.end()) {
            co_return;
        }
        co_await self->welcome(m);
    });
}

// Brings a newcomer into the running stream without disturbing the others when the present codec
// and pointer handling suit all members, and otherwise asks for a new configuration. Does nothing
// before the first configuration is applied.
asio::awaitable<void> StreamSession::welcome(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!state_.applied || !state_.lastTarget || isOver()) co_return;
    // A copy, because the applied configuration may be replaced during the waits below.
    auto applied = *state_.applied;
    co_await bestEffort(member->connection->setVideoPicture(applied.width, applied.height, applied.framesPerSecond));
    // Starts with all bits set and keeps those that each member has. One member without known
    // capabilities empties the set.
    protocol::VideoCodecSet common(std::uint8_t{0xFF});
    auto members = state_.members;
    for (const auto& m : members) {
        auto caps = co_await m->connection->capabilities();
        common = common & (caps ? caps->codecs : protocol::VideoCodecSet());
    }
    auto order = video::VideoCodecChoice::order(common);
    // The capture can stay if its codec is still the first choice for the common set, and if the
    // picture contains the cursor exactly when not all members draw the pointer themselves.
    bool fits = !order.empty() && order.front() == applied.codec &&
                applied.showsCursor == !common.contains(protocol::VideoCodecSet::clientDrawsPointer);
    if (fits) {
        std::vector<std::shared_ptr<SessionMember>> only{member};
        co_await sendConfigured(std::move(only));
        co_await sendDisplayList(std::nullopt, nullptr);
        // The newcomer's video can only begin with a keyframe. The shared limit may hold this
        // request back; the video feed's regular keyframe check then asks again.
        video_->askForKeyframe();
        co_return;
    }
    // Runs as its own coroutine, so the caller does not wait for its turn to configure.
    asio::co_spawn(strand_, [self] { return self->configureInTurn(false); }, asio::detached);
}

// Decides whether the next member becomes owner now or the place waits for the same device to
// return. A member without a device id cannot be recognised on return, so ownership passes on at
// once.
asio::awaitable<void> StreamSession::ownerLeft(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!member->device) {
        co_await ownerChanged();
        co_return;
    }
    auto token = nextToken_++;
    // Set before the wait below, so a new connection that joins meanwhile can already claim the
    // place.
    state_.heldPlace = HeldPlace{*member->device, member->request, token};
    bool replaced = co_await member->connection->isReplaced(*member->device);
    // The place was taken or held anew during the wait, so this departure has nothing left to
    // decide.
    if (!state_.heldPlace || state_.heldPlace->token != token) co_return;
    if (!replaced) {
        state_.heldPlace.reset();
        co_await ownerChanged();
        co_return;
    }
    // A newer session of the device is known but has not joined yet. It has three seconds; the
    // token ties the timeout to this hold, so if hold 4 was taken and hold 5 began, the timeout of
    // 4 changes nothing.
    sleepThen(3s, [self, token]() -> asio::awaitable<void> { co_await self->placeWasNotTaken(token); });
}

asio::awaitable<void> StreamSession::placeWasNotTaken(std::uint64_t token) {
    auto self = shared_from_this();
    if (state_.heldPlace && state_.heldPlace->token == token) {
        state_.heldPlace.reset();
        co_await ownerChanged();
    }
}

// Hands control to the member now at the front. While a place is held nobody takes over, so the
// display is not reconfigured for a short reconnect.
asio::awaitable<void> StreamSession::ownerChanged() {
    auto self = shared_from_this();
    if (state_.heldPlace || state_.members.empty()) co_return;
    auto owner = state_.members.front();
    if (isOver()) co_return;
    owner->sentDisplayList.reset();
    // The new owner's own wish is applied only when it differs from the request in force;
    // otherwise the running picture stays and it just gets the display list.
    if (owner->request && owner->request != state_.request) {
        co_await apply(*owner->request);
    } else {
        co_await sendDisplayList(std::nullopt, nullptr);
    }
}

// One reader per connection, from its first message to its departure. The loop keeps the
// connection rather than the member and looks the member up for each message, so nothing is
// handled for a member that was removed while the loop waited.
void StreamSession::startLoop(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    auto connection = member->connection;
    asio::co_spawn(
        strand_,
        [self, connection]() -> asio::awaitable<void> {
            if (auto m = self->member(connection.get())) {
                // Done before the first message is read, so the first key or text is already
                // judged with the device's password and character-key abilities known.
                co_await self->learnPeer(m);
                co_await self->sound_->tellStatus();
            }
            while (true) {
                std::optional<protocol::Message> message;
                // A failed read and the end of the messages both come out as empty, and either one
                // ends the loop.
                message = (co_await bestEffort(connection->nextMessage())).value_or(std::nullopt);
                if (!message) break;
                auto m = self->member(connection.get());
                if (!m) break;
                co_await self->handle(std::move(*message), m);
            }
            // Does nothing if the member was removed by another path.
            co_await self->leave(connection);
        },
        asio::detached);
}

asio::awaitable<void> StreamSession::handle(protocol::Message message, std::shared_ptr<SessionMember> from) {
    auto self = shared_from_this();
    // Checked for each message, since messages may still arrive after the session began to end or
    // the member's input was discarded.
    if (state_.isEnding || from->connection->hasDiscardedInput()) co_return;
    if (const auto* request = message.as<protocol::ConfigureDisplay>()) {
        co_await asked(*request, from);
    } else if (const auto* show = message.as<protocol::ShowDisplay>()) {
        co_await showDisplay(show->id, from);
    } else if (const auto* move = message.as<protocol::PointerMove>()) {
        // The guard is asked before the injector is checked, here and in the branches below, so it
        // sees the input even of a member that has no injector.
        if (admitsInput(message, *from) && from->injector) from->injector->move(*move);
    } else if (const auto* button = message.as<protocol::PointerButton>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->button(*button);
    } else if (const auto* scroll = message.as<protocol::Scroll>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->scroll(*scroll);
    } else if (const auto* key = message.as<protocol::KeyEvent>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->key(*key);
    } else if (const auto* text = message.as<protocol::TextInput>()) {
        if (admitsInput(message, *from) && from->injector) from->injector->text(*text);
    } else if (message.as<protocol::SoundSettings>()) {
        co_await sound_->settingsChanged();
    } else if (const auto* clip = message.as<protocol::ClipboardText>()) {
        co_await relay_->clipboardFromDevice(clip->text, from);
    } else if (const auto* paste = message.as<protocol::PasteText>()) {
        if (admitsInput(message, *from)) co_await relay_->paste(paste->text, from);
    }
}

asio::awaitable<void> StreamSession::asked(protocol::ConfigureDisplay request, std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    // Stored even when it is not applied now: ownerChanged uses it if this member later moves to
    // the front, and join passes it to the device's next connection.
    member->request = request;
    // Only the owner changes the display, and not while the place is held for another device.
    // Anyone else is told the configuration in use instead.
    if (!state_.heldPlace && !state_.members.empty() && state_.members.front() == member) {
        co_await apply(request);
    } else {
        std::vector<std::shared_ptr<SessionMember>> only{member};
        co_await sendConfigured(std::move(only));
    }
}

asio::awaitable<void> StreamSession::leave(std::shared_ptr<MemberConnection> connection) {
    auto self = shared_from_this();
    auto m = member(connection.get());
    if (!m) co_return;
    auto index = removeMember(m);
    // After the last member there is nobody to hand over to; removeMember has already begun the
    // end.
    if (!index || state_.members.empty()) co_return;
    // A place already held stays the departed owner's: a second hold would take it from a reconnecting owner.
    if (*index == 0 && !state_.heldPlace) {
        co_await ownerLeft(m);
    }
    co_await keepPasswordGuardIfReconnecting(m);
    co_await sound_->settingsChanged();
}

asio::awaitable<void> StreamSession::keepPasswordGuardIfReconnecting(std::shared_ptr<SessionMember> member) {
    auto self = shared_from_this();
    if (!member->device || !state_.passwordGuard.belongsTo(*member->device)) co_return;
    const auto device = *member->device;
    const auto isHere = [&] {
        return std::any_of(state_.members.begin(), state_.members.end(), [&](const auto& m) { return m->device == device; });
    };
    // Another connection of the device is still in the session, so the guard stays with it.
    if (isHere()) co_return;
    // Without a newer session of the device it has left for good; with one, its new connection types on.
    const bool replaced = co_await member->connection->isReplaced(device);
    // Presence is checked again, because the device may have joined during the wait.
    if (!replaced && !isHere()) state_.passwordGuard.deviceLeft(device);
}

void StreamSession::spawnWorker(std::function<asio::awaitable<void>()> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Listed so that run can cancel the worker at the end.
    workers_.push_back(signal);
    // The callable itself goes to co_spawn, which keeps it (and so the coroutine's captures) alive. The
    // signal lives as long as the worker holding its slot: a restart of the workers drops the list while the
    // old ones may still be finishing, and a wait of theirs completing would reach a slot that is gone.
    asio::co_spawn(strand_, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

// Sleeps first, then works, and never overlaps itself. The interval counts from the end of the
// work: 100 ms of sleep and 30 ms of work give a round every 130 ms.
void StreamSession::every(std::chrono::microseconds interval, std::function<asio::awaitable<void>()> work) {
    auto self = shared_from_this();
    spawnWorker([self, interval, work]() -> asio::awaitable<void> {
        while (!co_await isCancelled()) {
            try {
                co_await self->platform_.sleep(interval);
            } catch (const std::system_error&) {
            }
            if (co_await isCancelled()) break;
            co_await work();
        }
    });
}

// Runs a step once after a delay. The signal stays in the set until the coroutine completes, so
// run can cut the wait short at the end, and the completion handler takes it out again.
void StreamSession::sleepThen(std::chrono::microseconds delay, std::function<asio::awaitable<void>()> then) {
    auto self = shared_from_this();
    auto signal = std::make_shared<asio::cancellation_signal>();
    waits_.insert(signal);
    asio::co_spawn(
        strand_,
        [self, delay, then]() -> asio::awaitable<void> {
            try {
                co_await self->platform_.sleep(delay);
            } catch (const std::system_error&) {
            }
            // A cancelled wait drops its step, so no welcome or change of owner starts during the
            // shutdown.
            if (co_await isCancelled()) co_return;
            // The step itself runs to its end: the run's end only stops the wait.
            co_await support::onStrand(self->strand_, then());
        },
        asio::bind_cancellation_slot(signal->slot(), [self, signal](std::exception_ptr) { self->waits_.erase(signal); }));
}

// Starts the session's long-running tasks. Those of the video, sound and relay parts hold only
// their part, not the session, while the others keep the session alive until they finish.
void StreamSession::startWorkers() {
    auto self = shared_from_this();
    workers_.clear();
    spawnWorker([video = video_]() -> asio::awaitable<void> { co_await video->forwardFrames(); });
    spawnWorker([self]() -> asio::awaitable<void> { co_await self->watchCapture(); });
    every(1s, [self]() -> asio::awaitable<void> { co_await self->watchDisplay(); });
    every(100ms, [video = video_]() -> asio::awaitable<void> { co_await video->keyframeCheck(); });
    every(250ms, [video = video_]() -> asio::awaitable<void> { co_await video->adaptVideo(); });
    spawnWorker([sound = sound_]() -> asio::awaitable<void> { co_await sound->forward(); });
    spawnWorker([sound = sound_]() -> asio::awaitable<void> { co_await sound->followPlaying(); });
    every(33ms, [relay = relay_]() -> asio::awaitable<void> { co_await relay->reportCursor(); });
    every(250ms, [relay = relay_]() -> asio::awaitable<void> { co_await relay->reportCursorImage(); });
    every(500ms, [relay = relay_]() -> asio::awaitable<void> { co_await relay->reportClipboard(); });
    // If no device has asked for a display after one second, the session configures itself. It
    // holds back when a configuration is applied, under way or queued, so a request that came in
    // time is not followed by a second one.
    spawnWorker([self]() -> asio::awaitable<void> {
        try {
            co_await self->platform_.sleep(1s);
        } catch (const std::system_error&) {
        }
        auto& s = self->state_;
        if (s.applied || self->isOver() || s.isConfiguring || s.isFirstConfigureQueued) co_return;
        co_await self->configureInTurn(false);
    });
}

// Carries the session from start to end: check the permission, wake the display, start workers and
// loops, wait for the last member to leave, then take everything down. It returns only after the
// pipeline has stopped and the virtual display was let go of.
asio::awaitable<void> StreamSession::run() {
    auto self = shared_from_this();
    if (!platform_.captureAllowed()) {
        // Set before the waits below, so that nobody can join a session that is about to close its
        // connections.
        state_.isEnding = true;
        for (const auto& m : state_.members) {
            // The same bookkeeping as in removeMember, and marked so that a later removal does not
            // release again.
            if (!m->hasReleased) {
                if (m->injector) m->injector->releaseAll();
                m->hasReleased = true;
                unreleased_->release();
            }
        }
        co_await platform_.virtualDisplay->removeKept();
        log_.notice("screen capture is not allowed here; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::screenRecordingPermissionMissing);
        co_return;
    }
    platform_.declareUserActivity();
    if (platform_.keepDisplayAwake) awake_ = platform_.keepDisplayAwake();
    co_await waitForDisplayToWake();
    // The first pointer picture goes out, and what was on the clipboard before the session is not offered.
    if (platform_.helpers) {
        co_await platform_.helpers->forgetCursorImage();
        co_await platform_.helpers->skipClipboard();
    }
    startWorkers();
    // After the workers and with no wait between, so each member gets exactly one loop: those
    // present here, later ones from joined.
    for (const auto& m : state_.members) startLoop(m);
    auto ended = ended_;
    // Waits until removeMember finishes this stream with the last departure; values in between are
    // ignored.
    while (co_await nextOrEnd(ended)) {
    }
    sound_->end();
    debounce_->cancel();
    // Tells a first configuration still waiting that it is cancelled, and clears the pointer so
    // that this happens once.
    if (auto first = std::exchange(firstConfigureCancelled_, nullptr)) *first = true;
    for (auto& w : workers_) w->emit(asio::cancellation_type::all);
    // Goes through a copy, because a wait that ends removes its signal from the set, which would
    // invalidate the loop's iterator.
    for (const auto& w : std::set(waits_)) w->emit(asio::cancellation_type::all);
    // The pipeline stops while the display is let go of: its stop starts from the strand's queue, after the
    // let-go has begun.
    auto stopped = std::make_shared<support::OneShot<bool>>();
    asio::post(strand_, [pipeline = platform_.pipeline, stopped, strand = strand_] {
        asio::co_spawn(strand, pipeline->stop(), [stopped](std::exception_ptr failure) {
            // A failure is carried over to the wait below, so that run is not left waiting for a
            // stop that failed.
            if (failure) {
                stopped->resolveError(failure);
            } else {
                stopped->resolveValue(true);
            }
        });
    });
    co_await letGoOfVirtualDisplay();
    // The stop ran alongside the let-go, so it may still be unfinished here.
    co_await stopped->value();
    // Given up last, so the display is kept awake until the capture has stopped.
    awake_.reset();
}

}  // namespace velmor::hoststreaming
