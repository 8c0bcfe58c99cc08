/*
 * Keeps the records of quieted outputs in one JSON file, stamped with the identity of the process
 * that wrote it. Loading and saving both read the file first and ask whether its writer is another
 * copy still running; if so, loading yields nothing and saving throws before it changes the file.
 * Reading is strict about the file and its outer structure, but drops a single bad record and
 * keeps the rest.
 */
#include "kit/video/sound/quiet_record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/process_identity.hpp"

namespace velmor::video::sound {

using support::ProcessIdentity;

// path_ is built from folder_, so folder_ must stay declared first. An empty folder keeps path_
// empty; joining it would give a relative path in the working directory.
QuietRecordFile::QuietRecordFile(std::filesystem::path folder, RunsThisProgram runsThisProgram)
    : folder_(std::move(folder)),
      path_(folder_.empty() ? std::filesystem::path() : folder_ / fileName),
      runsThisProgram_(runsThisProgram ? std::move(runsThisProgram)
                                       : RunsThisProgram(&QuietRecordFile::isLiveCopy)) {}

QuietRecordFile QuietRecordFile::standard() {
    return QuietRecordFile(support::dataFolder());
}

std::filesystem::path QuietRecordFile::defaultFolder() {
    return support::dataFolder();
}

bool QuietRecordFile::isLiveCopy(pid_t pid, const std::string& executable, std::uint64_t startTicks) {
    auto running = ProcessIdentity::of(pid);
    if (!running) {
        // A writer that died and is not yet reaped (the restore watchdog may look before its parent does).
        if (support::hasEndedUnreaped(pid)) {
            return false;
        }
        // Alive but unreadable (another user's process, a restricted /proc): taken for a live copy.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
    if (startTicks != 0 && running->startTicks != startTicks) {
        return false;
    }
    const std::string program = executable.empty() ? ProcessIdentity::current().executable : executable;
    return running->executable == program;
}

std::optional<QuietRecordFile::Contents> QuietRecordFile::read() const {
    if (path_.empty()) {
        return std::nullopt;
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link fails the regular file test. The mask 022
    // lets mode 0644 pass and rejects 0664.
    if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0 || info.st_size < 0 ||
        static_cast<std::uintmax_t>(info.st_size) > maximumBytes) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    try {
        text = support::AtomicFile(path_).readText();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The file may have grown or been replaced since lstat, so the limit is applied again to the
    // text actually read.
    if (!text || text->size() > maximumBytes) {
        return std::nullopt;
    }
    auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return std::nullopt;
    }
    Contents contents;
    // Files of earlier builds kept the writer in "writer" and the list in "records".
    const auto writer = document.find("writer");
    const nlohmann::json& identity = writer != document.end() && writer->is_object() ? *writer : document;
    const auto pid = identity.find(writer != document.end() && writer->is_object() ? "pid" : "processID");
    // Without a process id the field stays 0, which counts as no owner; an id that is not an
    // integer rejects the whole file.
    if (pid != identity.end()) {
        if (!pid->is_number_integer() || pid->get<std::int64_t>() < INT32_MIN ||
            pid->get<std::int64_t>() > INT32_MAX) {
            return std::nullopt;
        }
        contents.processID = static_cast<pid_t>(pid->get<std::int64_t>());
    }
    if (auto executable = identity.find("executable");
        executable != identity.end() && executable->is_string()) {
        contents.executable = executable->get<std::string>();
    }
    // A missing, negative or fractional value leaves 0, which turns off the start time comparison
    // in isLiveCopy.
    if (auto ticks = identity.find("startTicks"); ticks != identity.end() && ticks->is_number_unsigned()) {
        contents.startTicks = ticks->get<std::uint64_t>();
    }
    auto list = document.find("outputs");
    if (list == document.end()) {
        list = document.find("records");
    }
    if (list == document.end() || !list->is_array() || list->size() > maximumOutputs) {
        return std::nullopt;
    }
    for (const auto& item : *list) {
        if (auto entry = QuietedOutput::fromJSON(
                item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
            contents.outputs.push_back(std::move(*entry));
        }
    }
    return contents;
}

// The id must be positive because kill takes 0 and negative ids as process groups. Signal 0
// delivers nothing and only tests for the process; the identity test runs last.
bool QuietRecordFile::heldByAnotherCopy(const Contents& contents) const {
    return contents.processID > 0 && contents.processID != ::getpid() && ::kill(contents.processID, 0) == 0 &&
           runsThisProgram_(contents.processID, contents.executable, contents.startTicks);
}

bool QuietRecordFile::isHeldByAnotherCopy() const {
    auto contents = read();
    return contents && heldByAnotherCopy(*contents);
}

// An empty result can mean no usable file, no valid records or another copy's file;
// isHeldByAnotherCopy tells the last case apart.
std::vector<QuietedOutput> QuietRecordFile::load() {
    auto contents = read();
    if (!contents || heldByAnotherCopy(*contents)) {
        return {};
    }
    return std::move(contents->outputs);
}

void QuietRecordFile::save(const std::vector<QuietedOutput>& records) {
    if (path_.empty()) {
        throw std::system_error(ENOENT, std::generic_category(), "no data folder for the sound record");
    }
    // This comes before the empty list case, so that this copy does not remove another's records.
    // A file that read rejects has no known owner and does not stop the save.
    if (auto contents = read(); contents && heldByAnotherCopy(*contents)) {
        throw std::system_error(EBUSY, std::generic_category(),
                                "the sound record belongs to another running copy");
    }
    if (records.empty()) {
        support::AtomicFile(path_).remove();
        return;
    }
    const ProcessIdentity writer = ProcessIdentity::current();
    nlohmann::json document;
    document["processID"] = writer.pid;
    document["executable"] = writer.executable;
    document["startTicks"] = writer.startTicks;
    document["outputs"] = nlohmann::json::array();
    for (const auto& entry : records) {
        // json() returns text; parsing it nests the record as an object instead of a quoted
        // string.
        document["outputs"].push_back(nlohmann::json::parse(entry.json()));
    }
    support::AtomicFile(path_).write(document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                     "\n");
}

}  // namespace velmor::video::sound
