#include "kit/video/sound/quiet_record_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace velmor::video::sound {

namespace {

constexpr std::size_t maximumFileBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maximumFileBytes) {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<ProcessIdentity> identityAt(const std::string& procFolder, pid_t pid) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink(procFolder + "/exe", error);
    if (error) {
        return std::nullopt;
    }
    auto stat = readSmallFile(procFolder + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses; the fields after it start after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
    if (errno != 0 || end == field.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return ProcessIdentity{pid, executable.string(), ticks};
}

void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("open record folder");
    }
    const int result = ::fsync(fd);
    const int savedErrno = errno;
    ::close(fd);
    if (result != 0) {
        errno = savedErrno;
        throwErrno("sync record folder");
    }
}

}  // namespace

ProcessIdentity ProcessIdentity::current() {
    auto identity = identityAt("/proc/self", ::getpid());
    return identity ? *identity : ProcessIdentity{::getpid(), {}, 0};
}

std::optional<ProcessIdentity> ProcessIdentity::of(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    return identityAt("/proc/" + std::to_string(pid), pid);
}

QuietRecordFile::QuietRecordFile(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / fileName) {}

std::filesystem::path QuietRecordFile::defaultFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome) / "Velmor";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".local" / "share" / "Velmor";
}

std::vector<QuietedOutput> QuietRecordFile::load() {
    auto text = readSmallFile(path_);
    if (!text) {
        return {};
    }
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return {};
    }
    auto writer = document.find("writer");
    if (writer != document.end() && writer->is_object()) {
        const auto pid = writer->value("pid", static_cast<std::int64_t>(0));
        const auto executable = writer->value("executable", std::string());
        const auto startTicks = writer->value("startTicks", static_cast<std::uint64_t>(0));
        if (pid > 0 && pid <= INT32_MAX) {
            auto running = ProcessIdentity::of(static_cast<pid_t>(pid));
            if (running && running->executable == executable && running->startTicks == startTicks) {
                return {};
            }
        }
    }
    std::vector<QuietedOutput> records;
    auto list = document.find("records");
    if (list == document.end() || !list->is_array()) {
        return {};
    }
    for (const auto& item : *list) {
        if (auto entry = QuietedOutput::fromJSON(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
            records.push_back(std::move(*entry));
        }
    }
    return records;
}

void QuietRecordFile::save(const std::vector<QuietedOutput>& records) {
    if (records.empty()) {
        if (::unlink(path_.c_str()) != 0) {
            if (errno == ENOENT) {
                return;
            }
            throwErrno("remove record file");
        }
        syncFolder(folder_);
        return;
    }
    std::error_code error;
    if (!std::filesystem::exists(folder_, error)) {
        std::filesystem::create_directories(folder_.parent_path(), error);
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
            throwErrno("create record folder");
        }
    }
    const ProcessIdentity writer = ProcessIdentity::current();
    nlohmann::json document;
    document["writer"] = {{"pid", writer.pid}, {"executable", writer.executable}, {"startTicks", writer.startTicks}};
    document["records"] = nlohmann::json::array();
    for (const auto& entry : records) {
        document["records"].push_back(nlohmann::json::parse(entry.json()));
    }
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    std::string temporary = (folder_ / ".sound-output.json.XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
        throwErrno("create temporary record file");
    }
    auto fail = [&](const char* what) {
        const int savedErrno = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = savedErrno;
        throwErrno(what);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write record file");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail("sync record file");
    }
    if (::close(fd) != 0) {
        const int savedErrno = errno;
        ::unlink(temporary.c_str());
        errno = savedErrno;
        throwErrno("close record file");
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int savedErrno = errno;
        ::unlink(temporary.c_str());
        errno = savedErrno;
        throwErrno("replace record file");
    }
    syncFolder(folder_);
}

}  // namespace velmor::video::sound
