#include <memory>
#include <thread>

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "apps/host/streaming/capture_source.hpp"

namespace velmor::hoststreaming {

namespace {

class ThreadCaptureQueue : public CaptureQueue {
  public:
    ThreadCaptureQueue() : core_(std::make_shared<Core>()) {
        thread_ = std::thread([core = core_] {
            pthread_setname_np(pthread_self(), "velmor-capture");
            core->context.run();
        });
    }

    ~ThreadCaptureQueue() override {
        core_->guard.reset();
        core_->context.stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the last owner let go inside a job; the thread ends by itself
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    void post(std::function<void()> job) override { asio::post(core_->context, std::move(job)); }

    void postAfter(std::chrono::microseconds delay, std::function<void()> job) override {
        auto timer = std::make_shared<asio::steady_timer>(core_->context);
        timer->expires_after(delay);
        timer->async_wait([timer, job = std::move(job)](const std::error_code& error) {
            if (!error) job();
        });
    }

  private:
    struct Core {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
    };
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<CaptureQueue> makeThreadCaptureQueue() {
    return std::make_shared<ThreadCaptureQueue>();
}

}  // namespace velmor::hoststreaming
