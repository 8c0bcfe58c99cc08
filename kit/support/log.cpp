/*
 * Routes each log line: Logger::write offers it to the capture hook first, then drops it when it
 * is below the process-wide minimum, and otherwise passes it to an spdlog logger. Loggers share
 * one sink, picked when the first Logger is made. That step also reads VELMOR_LOG_LEVEL, so
 * "debug" there replaces a minimum set earlier, while a later setMinimumLogLevel call wins.
 */
#include "kit/support/log.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>
#include <spdlog/spdlog.h>

namespace velmor::support {
namespace {

std::atomic<int> minimumLevel{static_cast<int>(LogLevel::info)};
// Process-wide state is made once and never destroyed: threads may still log while exit() runs. A
// logger that serves a whole file is made the same way (`static const Logger& log = *new Logger(...)`).
std::mutex& captureMutex = *new std::mutex;
std::function<void(LogLevel, std::string_view, std::string_view)>& captureHook =
    *new std::function<void(LogLevel, std::string_view, std::string_view)>;

spdlog::level::level_enum spdlogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return spdlog::level::debug;
        case LogLevel::info:
            return spdlog::level::info;
        // spdlog has no level between info and warn, so a notice prints as info; write() filters
        // before this mapping, where the two still differ.
        case LogLevel::notice:
            return spdlog::level::info;
        case LogLevel::warning:
            return spdlog::level::warn;
        case LogLevel::error:
            return spdlog::level::err;
        case LogLevel::fault:
            return spdlog::level::critical;
    }
    return spdlog::level::info;
}

bool journalPresent() {
    struct stat info {};
    return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

// One sink for the whole process, shared by every logger.
spdlog::sink_ptr sharedSink() {
    static const spdlog::sink_ptr& sink = *new spdlog::sink_ptr([] {
        spdlog::sink_ptr made;
        if (journalPresent()) {
            made = std::make_shared<spdlog::sinks::systemd_sink_mt>("velmor");
        } else {
            made = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            made->set_pattern("%Y-%m-%d %H:%M:%S.%e %n %l: %v");
        }
        if (const char* wanted = std::getenv("VELMOR_LOG_LEVEL");
            wanted && std::string_view(wanted) == "debug") {
            minimumLevel = static_cast<int>(LogLevel::debug);
        }
        return made;
    }());
    return sink;
}

}  // namespace

struct Logger::Sink {
    spdlog::logger logger;
};

// Members initialise in declaration order, so both names are set before sink_ joins them: "net"
// and "dns" give "net/dns".
Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      sink_(std::make_shared<Sink>(Sink{spdlog::logger(subsystem_ + "/" + category_, sharedSink())})) {
    // spdlog's own default of info would drop debug lines that write() lets through.
    sink_->logger.set_level(spdlog::level::trace);
}

void Logger::write(LogLevel level, std::string_view line) const {
    {
        // The hook runs under the mutex, so it must not log or call captureLogLines: either would
        // lock it again.
        std::lock_guard lock(captureMutex);
        if (captureHook) captureHook(level, category_, line);
    }
    if (static_cast<int>(level) < minimumLevel.load(std::memory_order_relaxed)) return;
    // The "{}" keeps braces inside the line from being read as a format.
    sink_->logger.log(spdlogLevel(level), "{}", line);
}

void setMinimumLogLevel(LogLevel level) {
    minimumLevel = static_cast<int>(level);
}

void captureLogLines(std::function<void(LogLevel, std::string_view, std::string_view)> capture) {
    std::lock_guard lock(captureMutex);
    captureHook = std::move(capture);
}

}  // namespace velmor::support
