/*
 * Stores display placements as JSON in one small file together with the process that wrote them,
 * and lets that writer decide whether the record may be touched. load(), save() and clear() first
 * call read(), which checks the opened file and passes its text to decode(); the writer found goes
 * to the anotherLiveCopy_ callback, by default isAnotherLiveCopy(). save() then stamps this
 * process as the writer and hands the text from encode() to AtomicFile. Failures end as an empty
 * result or as no action, so callers get no reason.
 */
#include "apps/host/display/arrangement_record_file.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/process_identity.hpp"

namespace velmor::hostdisplay {

namespace {

// Resolves links and dots so that two spellings of one path compare equal; a path that cannot be
// resolved is compared as written.
std::string canonical(const std::string& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

}  // namespace

bool isAnotherLiveCopy(const RecordWriter& writer) {
    // Zero and negative ids would address groups of processes in kill(). A record this process
    // wrote is not another copy's, so it may be replaced.
    if (writer.processID <= 0 || writer.processID == ::getpid()) {
        return false;
    }
    // Signal 0 only tests that the process exists; EPERM means it exists but may not be signalled,
    // so the checks go on.
    if (::kill(writer.processID, 0) != 0 && errno != EPERM) {
        return false;
    }
    // A zombie still answers kill() although its program has ended.
    if (support::hasEndedUnreaped(writer.processID)) {
        return false;
    }
    auto running = support::ProcessIdentity::of(writer.processID);
    if (!running) {
        // It exists but cannot be inspected: leave its record alone.
        return true;
    }
    // A start time of 0 means unknown and is not compared. Otherwise a record of process 4242 with
    // start tick 1000 is stale once 4242 runs with start tick 9000.
    if (writer.startTicks != 0 && running->startTicks != writer.startTicks) {
        return false;
    }
    const auto self = support::ProcessIdentity::current();
    if (self.executable.empty()) {
        return true;
    }
    return canonical(running->executable) == canonical(self.executable);
}

ArrangementRecordFile::ArrangementRecordFile(std::optional<std::filesystem::path> path,
                                             std::function<bool(const RecordWriter&)> anotherLiveCopy)
    : path_(std::move(path)), anotherLiveCopy_(std::move(anotherLiveCopy)) {}

ArrangementRecordFile ArrangementRecordFile::standard() {
    try {
        return ArrangementRecordFile(support::dataFolder() / fileName);
    } catch (const std::exception&) {
        return ArrangementRecordFile(std::nullopt);
    }
}

std::string ArrangementRecordFile::encode(const Record& record) {
    nlohmann::json placements = nlohmann::json::array();
    for (const auto& p : record.placements) {
        placements.push_back(nlohmann::json::parse(p.recordJSON()));
    }
    nlohmann::json object{{"processID", record.writer.processID},
                          {"executable", record.writer.executable},
                          {"startTicks", record.writer.startTicks},
                          {"placements", std::move(placements)}};
    // An executable path need not be valid UTF-8; bad bytes are replaced here, where the default
    // handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ArrangementRecordFile::Record> ArrangementRecordFile::decode(const std::string& text) {
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    auto pid = object.find("processID");
    auto list = object.find("placements");
    if (pid == object.end() || !pid->is_number_integer() || list == object.end() || !list->is_array()) {
        return std::nullopt;
    }
    const auto pidValue = pid->get<std::int64_t>();
    // Checked before the narrowing cast: 4294967297 would otherwise wrap to process 1.
    if (pidValue < INT32_MIN || pidValue > INT32_MAX) {
        return std::nullopt;
    }
    Record record;
    record.writer.processID = static_cast<pid_t>(pidValue);
    if (auto e = object.find("executable"); e != object.end() && e->is_string()) {
        record.writer.executable = e->get<std::string>();
    }
    // A missing or unsuitable value leaves 0, which isAnotherLiveCopy() takes as unknown.
    if (auto s = object.find("startTicks"); s != object.end() && s->is_number_unsigned()) {
        record.writer.startTicks = s->get<std::uint64_t>();
    }
    for (const auto& item : *list) {
        auto placement = DisplayPlacement::fromRecordJSON(item.dump());
        // One bad placement rejects the whole record, so a partial arrangement is not handed out.
        if (!placement) {
            return std::nullopt;
        }
        record.placements.push_back(*placement);
    }
    return record;
}

std::optional<ArrangementRecordFile::Record> ArrangementRecordFile::read() const {
    if (!path_) {
        return std::nullopt;
    }
    // A symbolic link as the last path component is refused, and O_NONBLOCK keeps a FIFO at this
    // path from blocking the open.
    const int fd = ::open(path_->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    // fstat() looks at the opened descriptor, so the checks and the read concern the same file
    // even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
              (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<std::uintmax_t>(info.st_size) <= maximumBytes;
    if (ok) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero here means the file became shorter than its reported size; the partial text is
            // dropped.
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return decode(text);
}

bool ArrangementRecordFile::belongsToAnotherLiveCopy(const std::optional<Record>& record) const {
    return record && anotherLiveCopy_ && anotherLiveCopy_(record->writer);
}

std::optional<std::vector<DisplayPlacement>> ArrangementRecordFile::load() {
    auto record = read();
    if (!record || belongsToAnotherLiveCopy(record)) {
        return std::nullopt;
    }
    return record->placements;
}

void ArrangementRecordFile::save(const std::vector<DisplayPlacement>& placements) {
    // An absent or malformed record counts as nobody's, so it does not stop a save.
    if (!path_ || belongsToAnotherLiveCopy(read())) {
        return;
    }
    const auto self = support::ProcessIdentity::current();
    Record record{{self.pid, self.executable, self.startTicks}, placements};
    try {
        support::AtomicFile(*path_).write(encode(record));
    } catch (const std::exception&) {
        // A record that could not be written is simply not there after a crash.
    }
}

void ArrangementRecordFile::clear() {
    if (!path_ || belongsToAnotherLiveCopy(read())) {
        return;
    }
    try {
        support::AtomicFile(*path_).remove();
    } catch (const std::exception&) {
    }
}

}  // namespace velmor::hostdisplay
