#include "kit/hostsupport/host_control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>

namespace velmor::hostsupport {

using support::UniqueFd;

struct HostControlServer::Shared {
    std::shared_ptr<HostControlService> service;
    asio::any_io_executor executor;
    std::mutex mutex;
    int active = 0;

    void finished() {
        std::lock_guard lock(mutex);
        --active;
    }
};

namespace {

HostControlResponse failed(HostControlFailure::Code code, std::string message) {
    HostControlResponse response;
    response.error = HostControlFailure(code, std::move(message));
    return response;
}

// Reads one request from the connection and writes its answer; runs on the connection's own thread.
void serve(UniqueFd connection, std::shared_ptr<HostControlServer::Shared> shared) {
    auto line = ControlSocket::readLine(connection.get(), HostControl::maxRequestBytes);
    if (line) {
        std::promise<HostControlResponse> promise;
        auto future = promise.get_future();
        asio::co_spawn(shared->executor, HostControlServer::answer(std::move(*line), shared->service),
                       [promise = std::move(promise)](std::exception_ptr error, HostControlResponse response) mutable {
                           if (error) {
                               promise.set_exception(error);
                           } else {
                               promise.set_value(std::move(response));
                           }
                       });
        // The answer's coroutine is dropped unrun when the executor's context goes away: the promise then
        // breaks and the peer gets no answer.
        std::optional<std::string> encoded;
        try {
            encoded = encodeLine(future.get());
        } catch (const std::exception&) {
        }
        if (encoded) {
            encoded->push_back('\n');
            ControlSocket::writeAll(*encoded, connection.get());
        }
    }
    connection.reset();
    shared->finished();
}

}  // namespace

HostControlServer::HostControlServer(std::string socketPath, std::shared_ptr<HostControlService> service,
                                     asio::any_io_executor executor)
    : socketPath_(std::move(socketPath)), shared_(std::make_shared<Shared>()) {
    shared_->service = std::move(service);
    shared_->executor = std::move(executor);
}

HostControlServer::~HostControlServer() { stop(); }

void HostControlServer::start() {
    std::lock_guard lock(mutex_);
    if (listener_) throw HostControlError(HostControlError::Kind::alreadyRunning);
    auto listener = ControlSocket::listen(socketPath_);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw HostControlError::socketFailed(error);
    }
    acceptor_ = std::thread([this, l = listener.listener.get(), w = wake.get()] { acceptLoop(l, w); });
    listener_ = std::move(listener);
    wake_ = std::move(wake);
}

void HostControlServer::stop() {
    std::lock_guard lock(mutex_);
    if (!listener_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    listener_->listener.reset();
    ::unlink(socketPath_.c_str());
    listener_->lock.reset();  // releases the lock; the lock file stays
    listener_.reset();
    wake_.reset();
}

int HostControlServer::inProgress() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->active;
}

void HostControlServer::acceptLoop(int listener, int wake) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        for (;;) {
            UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;  // none pending (the listener is non-blocking), or a failure the next wake-up retries
            }
            ControlSocket::setTimeouts(connection.get(), ControlSocket::ioTimeout, ControlSocket::ioTimeout);
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->active >= maxInProgress) continue;  // closed unanswered
                ++shared_->active;
            }
            if (!ControlSocket::peerIsSameUser(connection.get())) {
                connection.reset();
                shared_->finished();
                continue;
            }
            try {
                std::thread(serve, std::move(connection), shared_).detach();
            } catch (const std::system_error&) {
                shared_->finished();
            }
        }
    }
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
