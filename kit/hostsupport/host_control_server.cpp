#include "kit/hostsupport/host_control_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velmor::hostsupport {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

HostControlResponse failed(HostControlFailure::Code code, std::string message) {
    HostControlResponse response;
    response.error = HostControlFailure(code, std::move(message));
    return response;
}

// The loop of `executor` when the calling thread may take part in it: it is an io_context's and this
// thread is not running it already.
asio::io_context* joinableLoop(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (!io || io->running_in_this_thread()) return nullptr;
    return &io->context();
}

}  // namespace

// What every run of the server shares: the service and the count of connections in progress.
struct HostControlServer::Shared {
    std::shared_ptr<HostControlService> service;
    asio::any_io_executor executor;
    mutable std::mutex mutex;
    int active = 0;

    bool admit() {
        std::lock_guard lock(mutex);
        if (active >= maxInProgress) return false;
        ++active;
        return true;
    }
    void finished() {
        std::lock_guard lock(mutex);
        --active;
    }
};

// One connection: its socket and the timer that bounds each read and write.
struct Connection {
    explicit Connection(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    Socket socket;
    asio::steady_timer timer;
    std::uint64_t wait = 0;  // which read or write the timer is for
    bool reading = true;
};

struct HostControlServer::Run : std::enable_shared_from_this<Run> {
    Run(std::shared_ptr<Shared> s, std::string path, ControlSocket::Listener listener)
        : shared(std::move(s)),
          strand(asio::make_strand(shared->executor)),
          acceptor(strand),
          socketPath(std::move(path)),
          lock(std::move(listener.lock)) {
        acceptor.assign(asio::local::stream_protocol(), listener.listener.release());
    }

    std::shared_ptr<Shared> shared;
    asio::strand<asio::any_io_executor> strand;
    asio::local::stream_protocol::acceptor acceptor;
    const std::string socketPath;
    support::UniqueFd lock;
    std::set<std::shared_ptr<Connection>> connections;  // on the strand

    // Coroutines alive, and whether the listener is shut; guarded by `mutex`.
    std::mutex mutex;
    int coroutines = 0;
    bool shut = false;

    // Counts a coroutine of this run from its spawn to the end of its frame.
    struct Alive {
        explicit Alive(std::shared_ptr<Run> r) : run(std::move(r)) {
            std::lock_guard guard(run->mutex);
            ++run->coroutines;
        }
        Alive(Alive&& other) noexcept = default;
        ~Alive() {
            if (!run) return;
            std::lock_guard guard(run->mutex);
            --run->coroutines;
        }
        std::shared_ptr<Run> run;
    };

    // On the strand, or where no thread runs the loop: closes the listener, removes the socket file,
    // releases the lock and ends every connection still reading. Once only.
    void shutDown() {
        {
            std::lock_guard guard(mutex);
            if (shut) return;
        }
        std::error_code ignored;
        acceptor.close(ignored);
        ::unlink(socketPath.c_str());
        lock.reset();
        for (const auto& connection : connections) {
            if (connection->reading) connection->socket.close(ignored);
        }
        std::lock_guard guard(mutex);
        shut = true;
    }

    bool hasEnded() {
        std::lock_guard guard(mutex);
        return shut && coroutines == 0;
    }

    static asio::awaitable<void> accept(std::shared_ptr<Run> self, Alive alive) {
        for (;;) {
            auto [error, socket] = co_await self->acceptor.async_accept(tuple);
            if (!self->acceptor.is_open()) co_return;
            if (error) continue;
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            if (!self->shared->admit()) continue;  // closed unanswered
            if (!ControlSocket::peerIsSameUser(socket.native_handle())) {
                self->shared->finished();
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            self->connections.insert(connection);
            asio::co_spawn(self->strand, serve(self, connection, Alive(self)), asio::detached);
        }
        (void)alive;
    }

    // Arms the timer for the next read or write: when it fires first, the socket's operation is cancelled.
    static void bound(const std::shared_ptr<Connection>& connection, Clock::duration limit) {
        const auto wait = ++connection->wait;
        connection->timer.expires_after(limit);
        connection->timer.async_wait([connection, wait](std::error_code error) {
            if (!error && connection->wait == wait) {
                std::error_code ignored;
                connection->socket.cancel(ignored);
            }
        });
    }

    // The bytes before the first newline, or nothing (see ControlSocket::readLine).
    static asio::awaitable<std::optional<std::string>> readLine(std::shared_ptr<Connection> connection) {
        const auto deadline = Clock::now() + ControlSocket::lineTime;
        std::string line;
        std::array<char, 4096> buffer{};
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) co_return std::nullopt;
            bound(connection, std::min<Clock::duration>(left, ControlSocket::ioTimeout));
            auto [error, n] = co_await connection->socket.async_read_some(asio::buffer(buffer), tuple);
            ++connection->wait;
            connection->timer.cancel();
            if (error) co_return std::nullopt;  // the peer closed, a time-out, a stop, a failure
            const std::string_view got(buffer.data(), n);
            const auto newline = got.find('\n');
            const auto take = newline == std::string_view::npos ? got.size() : newline;
            if (line.size() + take > HostControl::maxRequestBytes) co_return std::nullopt;
            line.append(got.substr(0, take));
            if (newline != std::string_view::npos) co_return line;
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Run> self, std::shared_ptr<Connection> connection,
                                       Alive alive) {
        auto line = co_await readLine(connection);
        connection->reading = false;
        if (line && connection->socket.is_open()) {
            std::optional<std::string> encoded;
            try {
                encoded = encodeLine(co_await answer(std::move(*line), self->shared->service));
            } catch (const std::exception&) {
            }
            if (encoded) {
                encoded->push_back('\n');
                bound(connection, ControlSocket::ioTimeout);
                co_await asio::async_write(connection->socket, asio::buffer(*encoded), tuple);
                ++connection->wait;
                connection->timer.cancel();
            }
        }
        std::error_code ignored;
        connection->socket.close(ignored);
        self->connections.erase(connection);
        self->shared->finished();
        (void)alive;
    }
};

HostControlServer::HostControlServer(std::string socketPath, std::shared_ptr<HostControlService> service,
                                     asio::any_io_executor executor)
    : socketPath_(std::move(socketPath)), shared_(std::make_shared<Shared>()) {
    shared_->service = std::move(service);
    shared_->executor = std::move(executor);
}

HostControlServer::~HostControlServer() { stop(); }

void HostControlServer::start() {
    std::lock_guard lock(mutex_);
    if (run_) throw HostControlError(HostControlError::Kind::alreadyRunning);
    auto run = std::make_shared<Run>(shared_, socketPath_, ControlSocket::listen(socketPath_));
    asio::co_spawn(run->strand, Run::accept(run, Run::Alive(run)), asio::detached);
    run_ = std::move(run);
}

void HostControlServer::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = std::move(run_);
    }
    if (!run) return;
    asio::dispatch(run->strand, [run] { run->shutDown(); });
    auto* loop = joinableLoop(shared_->executor);
    if (!loop) return;
    // Another thread may run the loop, or the caller drives it itself between calls: either way this
    // thread takes part in it until the run has ended.
    while (!run->hasEnded()) {
        loop->run_one_for(std::chrono::milliseconds(20));
        if (loop->stopped() && !run->hasEnded()) {
            // Stopped with work left: nothing runs the coroutines any more; they end with the loop.
            run->shutDown();
            return;
        }
    }
}

int HostControlServer::inProgress() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->active;
}

asio::awaitable<HostControlResponse> HostControlServer::answer(std::string line,
                                                               std::shared_ptr<HostControlService> service) {
    const auto request = decodeRequest(line);
    if (!request) co_return failed(HostControlFailure::Code::badRequest, "The request is not valid.");
    if (request->version != HostControl::protocolVersion) {
        co_return failed(HostControlFailure::Code::unsupportedVersion,
                         "This velmorctl and the Velmor host app are different versions.");
    }
    HostControlResponse response;
    switch (request->command) {
        case HostControlRequest::Command::pair: {
            auto result = co_await service->controlPair();
            if (auto* pairing = std::get_if<HostControlPairing>(&result)) {
                response.pairing = std::move(*pairing);
            } else {
                response.error = std::get<HostControlFailure>(std::move(result));
            }
            break;
        }
        case HostControlRequest::Command::status: response.status = co_await service->controlStatus(); break;
        case HostControlRequest::Command::show: response.status = co_await service->controlShow(); break;
        case HostControlRequest::Command::unpair: {
            if (!request->device || request->device->empty()) {
                co_return failed(HostControlFailure::Code::badRequest, "No device was named.");
            }
            auto result = co_await service->controlUnpair(*request->device);
            if (auto* device = std::get_if<HostControlDevice>(&result)) {
                response.unpaired = std::move(*device);
            } else {
                response.error = std::get<HostControlFailure>(std::move(result));
            }
            break;
        }
    }
    co_return response;
}

}  // namespace velmor::hostsupport
