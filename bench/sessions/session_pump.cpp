// Cost of the host session's message pump: device frames arriving on the in-memory link, decoded,
// checked and handed out on the session's message stream; and of a whole authentication handshake.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/protocol/frame_decoder.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_session.hpp"
#include "kit/transport/core/in_memory_transport.hpp"

namespace {

using namespace velmor;
using transport::ClientIdentity;

const protocol::Capabilities caps{protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::severalDevices, 60};

// The host's configuration and the device's signed transcript both take this value; they have to
// agree for the signature to verify.
transport::CertificateFingerprint fingerprint() {
    return *transport::CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 1));
}

// Runs ready handlers, and those they queue in turn, until a poll finds none. The restart is
// needed because a context that ran out of work stays stopped and would run nothing on the next
// poll. It does not wait for timers that are still pending.
void settle(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

// The channel and bytes are passed as coroutine parameters, not captured: the lambda object is
// gone after this statement, while parameters live in the coroutine's frame. On return, whatever
// the send made ready has run too.
void send(asio::io_context& io, const std::shared_ptr<transport::ByteChannel>& channel, std::vector<std::uint8_t> bytes) {
    asio::co_spawn(io, [](std::shared_ptr<transport::ByteChannel> c, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
        co_await c->send(std::move(b));
    }(channel, std::move(bytes)), asio::detached);
    settle(io);
}

// An authenticated session with its device end; the device's sends are fed frame by frame.
struct Authenticated {
    // The members below are initialised in this order: the authority needs the context and the
    // store, so both must come first.
    asio::io_context io;
    std::shared_ptr<transport::InMemoryPairedDeviceStore> store = std::make_shared<transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<transport::HostAuthority> authority = std::make_shared<transport::HostAuthority>(
        io.get_executor(), store, std::make_shared<transport::PairingTokenStore>());
    transport::InMemoryTransport::Pair link = transport::InMemoryTransport::makePair(transport::IPAddress::loopback);
    std::shared_ptr<transport::HostSession> session;
    ClientIdentity identity;

    Authenticated() {
        // This only queues the add; the settle below runs it, so the device's key is stored before
        // the response signed with it is sent.
        asio::co_spawn(io, store->add({identity.deviceID(), "Pad", identity.publicKey(), {}}), asio::detached);
        session = transport::HostSession::make(io.get_executor(), link.host, authority,
                                               transport::HostConfiguration("Mac", caps, fingerprint()));
        asio::co_spawn(io, session->start(), asio::detached);
        settle(io);
        send(io, link.client->control(),
             protocol::Message(protocol::Hello{1, protocol::PeerRole::client, "Pad", caps}).encodedFrame());
        protocol::FrameDecoder decoder(protocol::Channel::control);
        std::vector<std::uint8_t> nonce;
        auto incoming = link.client->control()->incoming();
        // tryNext does not wait. It can be used here because send has already settled, so the
        // host's answer to the Hello is in the channel. Messages other than the challenge are
        // passed over.
        while (auto chunk = incoming.tryNext()) {
            for (auto& m : decoder.consume(*chunk)) {
                if (const auto* c = m.as<protocol::AuthChallenge>()) nonce = c->nonce;
            }
        }
        // The signature covers the version given in the Hello (1), the host's fingerprint, the
        // device's ID and the challenge's nonce, which ties it to this one handshake.
        const auto transcript = transport::AuthTranscript::make(1, fingerprint(), identity.deviceID(), nonce);
        const auto id = identity.deviceID().bytes();
        send(io, link.client->control(),
             protocol::Message(protocol::AuthResponse{std::vector<std::uint8_t>(id.begin(), id.end()),
                                                      identity.signature(*transcript)})
                 .encodedFrame());
    }
    // Closing the link and settling lets coroutines that wait on it finish while the context and
    // the session still exist.
    ~Authenticated() {
        asio::co_spawn(io, link.client->close(transport::TransportCloseReason::normal), asio::detached);
        settle(io);
    }
};

// The frames are encoded once, outside the timing, and joined into one buffer: with an argument of
// 64, each iteration makes a single send that the host has to split into 64 messages.
void BM_RelayPointerMoves(benchmark::State& state) {
    Authenticated fixture;
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < count; ++i) {
        const auto frame = protocol::Message(protocol::PointerMove{float(i), 1}).encodedFrame();
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    auto messages = fixture.session->messages();
    for (auto _ : state) {
        send(fixture.io, fixture.link.client->input(), batch);
        std::size_t read = 0;
        // The reader starts after the send has settled and asks for exactly the number sent, so it
        // has no reason to wait for one more. Its count goes through a pointer to a local of this
        // iteration.
        asio::co_spawn(fixture.io, [](transport::HostSessionMessages m, std::size_t n, std::size_t* got) -> asio::awaitable<void> {
            for (std::size_t i = 0; i < n; ++i) {
                if (co_await m.next()) ++*got;
            }
        }(messages, count, &read), asio::detached);
        settle(fixture.io);
        if (read != count) state.SkipWithError("messages lost");
    }
    // Items are messages, not batches: 10 iterations of 64 count as 640, which makes the rates of
    // the three sizes comparable.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RelayPointerMoves)->Arg(1)->Arg(64)->Arg(1000);

// The whole fixture is built and torn down inside the timing, so the figure includes the identity,
// the store, the link and its closing.
void BM_Authenticate(benchmark::State& state) {
    for (auto _ : state) {
        Authenticated fixture;
        // The fixture does not check the outcome itself; without this a refused handshake would be
        // timed as a good one.
        if (fixture.session->state().kind != transport::HostSession::State::Kind::authenticated) {
            state.SkipWithError("not authenticated");
        }
    }
}
BENCHMARK(BM_Authenticate);

}  // namespace
