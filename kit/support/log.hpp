#pragma once
// The one logging facade of the project. A logger names its subsystem and category (as the journal's
// SYSLOG_IDENTIFIER-style fields show them); lines go to the journal when its socket exists, else to stderr.
// Never pass a secret, key, token or pairing link: values that hold one print themselves as
// "TypeName(redacted)".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmor::support {

enum class LogLevel { debug, info, notice, warning, error, fault };

class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::debug, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::info, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    // The unified log's "default" level: worth keeping, not a problem.
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::notice, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::warning, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::error, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        write(LogLevel::fault, fmt::vformat(format, fmt::make_format_args(args...)));
    }

    void write(LogLevel level, std::string_view line) const;

  private:
    std::string subsystem_;
    std::string category_;
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// Lines below this level are dropped (default info; VELMOR_LOG_LEVEL=debug lowers it).
void setMinimumLogLevel(LogLevel level);

// Tests: every line written from now on is also handed to `capture` (null stops it). Lets a test assert
// what was logged, and that no secret was.
void captureLogLines(std::function<void(LogLevel, std::string_view category, std::string_view line)> capture);

}  // namespace velmor::support
