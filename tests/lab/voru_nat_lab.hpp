#pragma once
// The NAT lab with the rendezvous stand-in on the internet side: the service answers HTTPS and UDP on port
// 443 of the lab's addresses A 198.18.0.10 and B 198.18.0.11, STUN sent to that same port is answered by
// coturn, and the HTTPS requests of this process leave from the home network. With the event loop that
// runs the host's (or the phone's) work inside a namespace.

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/reach/https_client.hpp"
#include "tests/lab/nat_lab.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/tools/voru_standin/voru_standin.hpp"

namespace velmor::testing {

struct VoruNatLab {
    static protocol::ReachEndpoint serviceA() {
        return *protocol::ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{198, 18, 0, 10}, 443);
    }
    static protocol::ReachEndpoint serviceB() {
        return *protocol::ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{198, 18, 0, 11}, 443);
    }

    std::unique_ptr<NatLab> lab;
    std::unique_ptr<VoruStandIn> standIn;

    // Nothing and why when it did not come up; `unavailable` is set when the lab cannot exist here at all
    // (a reason to skip), left false when it should have and did not (a failure).
    static std::unique_ptr<VoruNatLab> make(std::string& why, bool& unavailable, const NatLab::Options& options = {}) {
        unavailable = false;
        auto made = std::make_unique<VoruNatLab>();
        made->lab = NatLab::make(options, why);
        if (!made->lab) {
            unavailable = true;
            return nullptr;
        }
        if (!made->lab->routeStunToCoturn()) {
            why = "the STUN rewrite cannot be loaded in the internet namespace";
            return nullptr;
        }
        auto standInOptions = reach::testing::standInOptions();
        standInOptions.addressA = "198.18.0.10";
        standInOptions.addressB = "198.18.0.11";
        standInOptions.udpPort = 443;
        standInOptions.httpsPort = 443;
        standInOptions.folder = made->lab->folder / "standin";
        made->standIn = made->lab->inet.inside([&] { return std::make_unique<VoruStandIn>(standInOptions); });
        if (!made->standIn) {
            why = "the stand-in service does not start in the lab";
            return nullptr;
        }
        // The HTTPS worker threads are the process's own: born in whatever namespace first used them (an
        // earlier test's lab, or none), they are moved into this lab's home network.
        if (!made->lab->home.moveThreads(reach::HTTPSClient::pool().executor(), reach::HTTPSClient::poolThreads)) {
            why = "the HTTPS worker threads cannot enter the home network";
            return nullptr;
        }
        return made;
    }

};

// A namespace event loop that runs one operation (or one plain call) to its end from the test's thread.
struct LabLoop : NamespaceLoop {
    using NamespaceLoop::NamespaceLoop;

    template <class T>
    T run(asio::awaitable<T> work) {
        // Through an optional: a future needs a value it can make before the result is there.
        auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
        return std::move(*asio::co_spawn(io, wrapped(std::move(work)), asio::use_future).get());
    }
    void run(asio::awaitable<void> work) { asio::co_spawn(io, std::move(work), asio::use_future).get(); }

    template <class F>
    auto call(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }
};

}  // namespace velmor::testing
