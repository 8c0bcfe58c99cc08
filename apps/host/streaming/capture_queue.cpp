/*
 * Runs jobs one at a time on a single loop thread, at once or after a delay, so jobs posted by
 * different threads do not overlap.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "apps/host/streaming/capture_source.hpp"
#include "kit/support/loop_thread.hpp"

namespace velmor::hoststreaming {

namespace {

class ThreadCaptureQueue : public CaptureQueue {
  public:
    void post(std::function<void()> job) override { asio::post(loop_.executor(), std::move(job)); }

    void postAfter(std::chrono::microseconds delay, std::function<void()> job) override {
        auto timer = std::make_shared<asio::steady_timer>(loop_.executor());
        timer->expires_after(delay);
        // The handler holds the timer, which would otherwise be destroyed on return and cancel its
        // own wait. A cancelled wait arrives with an error and drops the job.
        timer->async_wait([timer, job = std::move(job)](const std::error_code& error) {
            if (!error) job();
        });
    }

  private:
    support::LoopThread loop_{"velmor-capture"};  // the last owner may let go inside a job
};

}  // namespace

std::shared_ptr<CaptureQueue> makeThreadCaptureQueue() {
    return std::make_shared<ThreadCaptureQueue>();
}

}  // namespace velmor::hoststreaming
