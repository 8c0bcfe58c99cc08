/*
 * Turns one command line into one request to the running host and prints the answer as text or
 * JSON. run drives it: parse, which calls split and then requestFor, yields an Invocation; the
 * request is checked locally, sent by a coroutine on an io_context, and the answer goes to
 * showPairing, showStatus or a short unpair message. Answers go to stdout and faults to stderr, so
 * a script can capture one without the other. The parsing and text functions return values or
 * throw and print nothing themselves.
 */
#include "tools/velmorctl/velmorctl.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kit/hostsupport/host_control_client.hpp"
#include "kit/hostsupport/host_control_json.hpp"

namespace velmor::velmorctl {

using hostsupport::HostControl;
using hostsupport::HostControlDevice;
using hostsupport::HostControlError;
using hostsupport::HostControlPairing;
using hostsupport::HostControlRequest;
using hostsupport::HostControlResponse;
using hostsupport::HostControlStatus;

const char* const usage =
    "usage: velmorctl pair [--link-only]\n"
    "       velmorctl status [--json]\n"
    "       velmorctl unpair <device>\n"
    "\n"
    "  pair      print a pairing link for a phone or tablet (valid 5 minutes, works once)\n"
    "  status    show the port, addresses, connected device and paired devices\n"
    "  unpair    remove a paired device, by name or by the identifier status shows\n"
    "\n"
    "  --socket PATH   use another control socket (for testing)";

// ---- arguments ----------------------------------------------------------------------------------------------

Arguments split(const std::vector<std::string>& arguments) {
    // One pass from left to right, so the first fault met is thrown, and --help wins only over
    // what follows it: "--bad --help" throws, "--help --bad" gives help.
    Arguments out;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // After "--" even text that looks like an option is a word, which lets unpair reach a
        // device whose name starts with a dash: "unpair -- -tablet" gives the words "unpair" and
        // "-tablet".
        if (optionsEnded) {
            out.words.push_back(argument);
        } else if (argument == "--help" || argument == "-h") {
            out.help = true;
            return out;
        } else if (argument == "--socket") {
            if (i + 1 == arguments.size()) throw UsageError{"--socket needs a path"};
            // The next argument is the path whatever it looks like, so "--socket --json" sets the
            // path to "--json". A repeated --socket replaces the earlier path.
            out.socketPath = arguments[++i];
        } else if (argument == "--link-only" || argument == "--json") {
            // The set folds repeated flags into one. Whether a flag suits the command is left to
            // parse, because the command may come after the flag.
            out.flags.insert(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (!argument.empty() && argument.front() == '-') {
            throw UsageError{"unknown option " + argument};
        } else {
            // An empty argument also ends up here as a word; the branch above tests for it first
            // because front() is undefined on an empty string.
            out.words.push_back(argument);
        }
    }
    return out;
}

// A device name must arrive as a single word, so one with spaces needs quotes in the shell:
// unquoted, "unpair My Phone" gives three words and is refused. The name's encoding and length are
// checked later, in run.
HostControlRequest requestFor(const std::vector<std::string>& words) {
    if (words.empty()) throw UsageError{"no command given"};
    const auto& command = words.front();
    if (command == "pair" || command == "status") {
        if (words.size() > 1) throw UsageError{"too many arguments"};
        return HostControlRequest(command == "pair" ? HostControlRequest::Command::pair : HostControlRequest::Command::status);
    }
    if (command == "unpair") {
        if (words.size() == 1) throw UsageError{"unpair needs a device name or identifier"};
        if (words.size() > 2) throw UsageError{"too many arguments"};
        return HostControlRequest(HostControlRequest::Command::unpair, words[1]);
    }
    throw UsageError{"unknown command " + command};
}

std::optional<Invocation> parse(const std::vector<std::string>& arguments) {
    const auto scanned = split(arguments);
    // Tested before requestFor, which would throw on a lone --help because there are no words.
    if (scanned.help) return std::nullopt;
    Invocation invocation;
    invocation.request = requestFor(scanned.words);
    // pair and status each accept one flag of their own, and unpair accepts none. For "status
    // --link-only" the allowed flag is "--json", so the loop throws. The set is sorted, so if both
    // flags are wrong, --json is the one reported.
    const char* allowed = invocation.request.command == HostControlRequest::Command::pair     ? "--link-only"
                          : invocation.request.command == HostControlRequest::Command::status ? "--json"
                                                                                              : "";
    for (const auto& flag : scanned.flags) {
        if (flag != allowed) {
            throw UsageError{flag + " does not go with " + std::string(rawValue(invocation.request.command))};
        }
    }
    invocation.socketPath = scanned.socketPath;
    invocation.linkOnly = scanned.flags.contains("--link-only");
    invocation.json = scanned.flags.contains("--json");
    return invocation;
}

std::string explain(const HostControlError& error) {
    // Kinds that the user can act on get their own advice. invalidResponse leaves the switch and
    // takes the text after it, as would a kind that has no case here.
    switch (error.kind()) {
        case HostControlError::Kind::socketFailed:
            return "Could not reach the Velmor app (error " + std::to_string(error.systemError()) + ").";
        case HostControlError::Kind::hostNotRunning:
            return "Velmor is not running on this computer. Open the Velmor app, then run this again.";
        case HostControlError::Kind::alreadyRunning:
        case HostControlError::Kind::pathTooLong:
        case HostControlError::Kind::insecureDirectory: return "The control socket path cannot be used.";
        case HostControlError::Kind::notPermitted:
            return "The running Velmor app belongs to another user. Run velmorctl as the user who is logged in.";
        case HostControlError::Kind::timedOut:
            return "The Velmor app did not answer. Quit and reopen it, then run this again.";
        case HostControlError::Kind::invalidResponse: break;
    }
    return "The Velmor app sent an answer this velmorctl does not understand. Update both to the same version.";
}

// ---- times --------------------------------------------------------------------------------------------------

namespace {

// ICU reads neither LC_ALL nor LC_TIME by itself; the owner's choice is taken from them in POSIX order.
icu::Locale ownersLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset, so the next one is tried.
        if (value == nullptr || *value == '\0') continue;
        std::string name(value);
        // Cuts off the encoding and modifier: "de_DE.UTF-8" becomes "de_DE". With neither present,
        // find_first_of gives npos and the whole name is kept. The cut must precede the next test
        // so that "C.UTF-8" also counts as "C".
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX") return icu::Locale("en_US_POSIX");
        return icu::Locale(name.c_str());
    }
    return icu::Locale::getDefault();
}

// Seconds since 1970 that a calendar can show: within about 100,000 years of 1970.
constexpr std::int64_t showableSeconds = 3'000'000'000'000;

// Owns the format, which is null if ICU could not create one. That case and times out of range
// fall back to the plain number, so the caller gets a text either way.
std::string formatted(std::int64_t unixSeconds, std::unique_ptr<icu::DateFormat> format) {
    if (!format || unixSeconds > showableSeconds || unixSeconds < -showableSeconds) {
        return "Unix time " + std::to_string(unixSeconds);
    }
    icu::UnicodeString text;
    // UDate counts milliseconds in a double. The largest accepted value, 3e12 seconds, becomes
    // 3e15, below 2^53 (about 9e15), so whole seconds stay exact.
    format->format(static_cast<UDate>(unixSeconds) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// Gives the time of day without a date, which suits a link that lasts minutes. The ICU factory
// returns a raw pointer that the caller must delete, hence the unique_ptr.
std::string timeText(std::int64_t unixSeconds) {
    return formatted(unixSeconds,
                     std::unique_ptr<icu::DateFormat>(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, ownersLocale())));
}

std::string dateTimeText(std::int64_t unixSeconds) {
    return formatted(unixSeconds, std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(
                                      icu::DateFormat::kMedium, icu::DateFormat::kShort, ownersLocale())));
}

// ---- printed answers ----------------------------------------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        // Placed before an item once there is text, so no separator trails the last one: two items
        // give "a, b", and no items give an empty string.
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string recordText(hostsupport::HostICloudRecordStatus status) {
    switch (status) {
        case hostsupport::HostICloudRecordStatus::waiting: return "checking";
        case hostsupport::HostICloudRecordStatus::written:
            return "this computer's reachable record there is up to date";
        case hostsupport::HostICloudRecordStatus::deleted:
            return "no record there (Reach from anywhere is off, or no device is paired)";
        // Both states share the text after the switch, since for the owner the outcome is the
        // same.
        case hostsupport::HostICloudRecordStatus::signedOut:
        case hostsupport::HostICloudRecordStatus::unavailable: break;
    }
    return "not there or not writable; devices find this computer through the Velmor service";
}

// Requires keyStorage to be set, as it is read without a check; showStatus tests it first. The
// secrets file is named only when the protected store is not in use.
std::string keyStorageText(const HostControlStatus& status) {
    if (*status.keyStorage == hostsupport::HostKeyStorage::protectedStore) return "protected store";
    if (status.secretsFile)
        return "the secrets file " + *status.secretsFile + " (no keyring could keep them)";
    return "login keyring";
}

}  // namespace

std::string showPairing(const HostControlPairing& pairing, bool linkOnly) {
    // The bare link, with no other words around it, can be captured by a script as it stands.
    if (linkOnly) return pairing.link;
    return "Pairing link for " + pairing.hostName + ", valid until " + timeText(pairing.expiresAt) +
           ", works once:\n\n" + pairing.link +
           "\n\nOpen the link on the phone or tablet, or copy it there and paste it into Velmor.\n"
           "The link reaches this computer at " +
           joined(pairing.addresses, ", ") + " on port " + std::to_string(pairing.port) +
           ".\nAnyone who has the link can pair until it expires. Do not post or log it.";
}

std::string lineFor(const HostControlDevice& device) {
    // The identifier is shown beside the name because unpair accepts either, and an unnamed device
    // can be picked only by it.
    std::string line = (device.name.empty() ? "(unnamed)" : device.name) + "  " + device.id;
    if (device.pairedAt) line += ", paired " + dateTimeText(*device.pairedAt);
    return line;
}

std::string showStatus(const HostControlStatus& status, bool json) {
    if (json) return hostsupport::toJSON(status).dump(2);
    std::string out;
    out += "Host:       " + status.hostName + "\n";
    out += "Listening:  " + (status.port ? "port " + std::to_string(*status.port) : std::string("no")) + "\n";
    out += "Addresses:  " + (status.addresses.empty() ? std::string("none usable") : joined(status.addresses, ", ")) + "\n";
    // The std::string is needed here: both arms of the choice are plain literals, and two
    // character pointers cannot be added.
    out += std::string("Pairing:    ") + (status.isPairingActive ? "a pairing link is active" : "no active pairing link") + "\n";
    if (status.connected) {
        const auto& c = *status.connected;
        // The name falls back to the identifier, and the address is added only if the host gave
        // one.
        out += "Connected:  " + (c.name.empty() ? c.id : c.name) + (c.address ? " from " + *c.address : std::string()) + "\n";
    } else {
        out += "Connected:  nobody\n";
    }
    // This line and the next three are left out when the host did not report the value, unlike the
    // port above, whose absence is itself printed as "no".
    if (status.keyStorage) out += "Key storage: " + keyStorageText(status) + "\n";
    if (status.sound) out += "Sound:      " + status.sound->summary() + "\n";
    if (status.reach) out += "Anywhere:   " + status.reach->summary() + "\n";
    if (status.iCloudRecord) out += "Shared folder: " + recordText(*status.iCloudRecord) + "\n";
    out += "Paired devices: " + (status.paired.empty() ? std::string("none") : std::to_string(status.paired.size()));
    // The newline comes before each device, not after it, so the text ends without one and
    // writeOut can add the last.
    for (const auto& device : status.paired) out += "\n  " + lineFor(device);
    return out;
}

// ---- the run ------------------------------------------------------------------------------------------------

namespace {

// Adds the final newline that the text functions leave off, then flushes so the answer is out
// before run returns.
void writeOut(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void printError(const std::string& message) {
    const std::string line = "velmorctl: " + message + "\n";
    // Writes straight to the descriptor, with message and newline in one buffer. The result is
    // dropped, as a failure to write an error has nowhere else to be reported.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Returns the status so that run can print and leave in one statement.
int usageError(const std::string& message) {
    printError(message);
    const std::string text = std::string(usage) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    return exitUsage;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
    std::optional<Invocation> invocation;
    try {
        invocation = parse(arguments);
    } catch (const UsageError& error) {
        return usageError(error.message);
    }
    if (!invocation) {
        writeOut(usage);
        return exitSuccess;
    }

    // What the host could only drop is refused here, where the owner can be told why.
    const auto line = hostsupport::encodeLine(invocation->request);
    if (!line) {
        printError("the device name or identifier is not valid UTF-8 text");
        return exitUsage;
    }
    if (line->size() > HostControl::maxRequestBytes) {
        printError("the device name or identifier is too long (a request may have at most " +
                   std::to_string(HostControl::maxRequestBytes) + " bytes)");
        return exitUsage;
    }

    // The default path is looked up only when --socket was not given, so a missing data folder
    // does not matter to a run with its own path.
    auto path = invocation->socketPath ? invocation->socketPath : HostControl::defaultSocketPath();
    if (!path) {
        printError("Could not find the data folder.");
        return exitFailure;
    }

    asio::io_context io;
    std::optional<HostControlResponse> response;
    std::exception_ptr failure;
    hostsupport::HostControlClient client(*path);
    // Nothing runs yet; the coroutine starts inside io.run(). The handler captures by reference,
    // so failure and response must outlive that call. On an error the answer carries nothing of
    // use and is ignored, which leaves exactly one of the two set.
    asio::co_spawn(io, client.send(invocation->request), [&](std::exception_ptr error, HostControlResponse answer) {
        failure = error;
        if (!error) response = std::move(answer);
    });
    // Blocks until the exchange has ended and the handler has run; neither result may be read
    // before this.
    io.run();

    if (failure) {
        // Rethrown only to sort it by type. HostControlError comes first because its kind selects
        // the text and lets scripts tell a host that is not running (3) from other failures (1).
        try {
            std::rethrow_exception(failure);
        } catch (const HostControlError& error) {
            printError(explain(error));
            return error.kind() == HostControlError::Kind::hostNotRunning ? exitNotRunning : exitFailure;
        } catch (const std::exception& error) {
            printError(std::string("Could not reach the Velmor app (") + error.what() + ").");
            return exitFailure;
        }
    }
    // Without a failure the handler has filled response, so it can be read unchecked. A refusal by
    // the host is tested before the results, and its own message is printed.
    if (response->error) {
        printError(response->error->message);
        return exitFailure;
    }
    if (response->pairing) {
        writeOut(showPairing(*response->pairing, invocation->linkOnly));
        return exitSuccess;
    }
    if (response->status) {
        writeOut(showStatus(*response->status, invocation->json));
        return exitSuccess;
    }
    if (response->unpaired) {
        const auto& device = *response->unpaired;
        writeOut("Unpaired " + (device.name.empty() ? device.id : device.name) +
                 ". It is disconnected and must pair again.");
        return exitSuccess;
    }
    // Reached when the answer holds neither an error nor a known result. The wording matches the
    // last text in explain; change both together.
    printError("The Velmor app sent an answer this velmorctl does not understand. Update both to the same version.");
    return exitFailure;
}

}  // namespace velmor::velmorctl
