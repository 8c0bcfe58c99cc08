/*
 * Picks the addresses to show, finds a machine's Tailscale name by reverse lookup, and maintains
 * the desktop entries for menus and for login. A resolved name must pass the acceptance check,
 * which also normalises it, before a caller gets it. Both entries quote the program path with the
 * same function, and the login check compares the stored line with that quoted form. Exceptions
 * from reading or writing an entry become a false result.
 */
#include "apps/host/system/network/host_addresses.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kit/support/atomic_file.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::hostsystem {

bool HostAddresses::isTailscale(const transport::IPAddress& address) {
    const auto bytes = address.bytes();
    if (bytes.size() == 4) return bytes[0] == 100 && (bytes[1] & 0xC0) == 0x40;
    if (bytes.size() == 16) {
        static constexpr std::array<std::uint8_t, 6> prefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
        return std::equal(prefix.begin(), prefix.end(), bytes.begin());
    }
    return false;
}

HostAddresses::Split HostAddresses::split(const std::vector<transport::IPAddress>& addresses) {
    Split result;
    for (const auto& address : addresses) {
        if (isTailscale(address)) {
            // The test is nested so that a second Tailscale address is dropped and does not fall
            // through to become the local one.
            if (!result.tailscale) result.tailscale = address;
        } else if (!result.local) {
            result.local = address;
        }
    }
    return result;
}

asio::awaitable<std::optional<std::string>> TailscaleName::lookUp(std::string address) {
    // The work owns its copy of the address, since it runs on another thread.
    auto work = [address = std::move(address)] { return lookUpNow(address); };
    co_return co_await support::runBlocking(work);
}

std::optional<std::string> TailscaleName::lookUpNow(const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // Only a literal address is accepted, so this step converts text and sends no DNS query.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::array<char, 1025> name{};
    // NI_NAMEREQD makes an address without a name fail; otherwise its digits would come back as if
    // they were one.
    const int status =
        ::getnameinfo(found->ai_addr, found->ai_addrlen, name.data(), name.size(), nullptr, 0, NI_NAMEREQD);
    ::freeaddrinfo(found);
    if (status != 0) return std::nullopt;
    std::string text(name.data(), ::strnlen(name.data(), name.size()));
    return accepted(text);
}

// The order matters: lower-casing and dropping the final dot come before the suffix test, so
// Desk.Tail1.TS.NET. is accepted as desk.tail1.ts.net.
std::optional<std::string> TailscaleName::accepted(std::string_view name) {
    const auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    if (unicode.isBogus()) return std::nullopt;
    std::string lowered;
    icu::UnicodeString(unicode).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
    if (lowered.size() < suffix.size() ||
        lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    // The suffix matched, so the text is not empty and front() is valid. The bare suffix itself is
    // refused by its leading dot.
    if (lowered.size() > 253 || lowered.front() == '.') return std::nullopt;
    for (char c : lowered) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) return std::nullopt;
    }
    return lowered;
}

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entry, std::filesystem::path program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

std::filesystem::path AutostartLoginItem::defaultEntry() {
    return support::configHome() / "autostart" / "velmor-host.desktop";
}

namespace {

// Quotes a path for a desktop entry's Exec key: inside the quotes ", `, $ and \ take a backslash, every
// backslash is doubled by the file's own escaping, and % is written %%.
std::string execQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // The literal is two backslashes in the file, which the entry's own unescaping reduces to
        // one: a$b is written a\\$b and read as a\$b. A backslash in the path ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

std::filesystem::path ApplicationEntry::defaultPath() {
    return support::dataHome() / "applications" / (std::string(name) + ".desktop");
}

std::string ApplicationEntry::text(const std::filesystem::path& program) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Velmor Host\nGenericName=Screen Sharing\n"
          << "Comment=Shows this computer's screen on a paired phone or tablet\n"
          << "Icon=" << name << "\nExec=" << execQuoted(program.string()) << "\nTerminal=false\n"
          << "Categories=Network;RemoteAccess;\nStartupNotify=false\nX-GNOME-SingleWindow=true\n"
          << "X-GNOME-UsesNotifications=true\n";
    return entry.str();
}

bool ApplicationEntry::install(const std::filesystem::path& entry, const std::filesystem::path& program) {
    const auto wanted = text(program);
    try {
        support::AtomicFile file(entry);
        // An absent file gives no text and so never equals the wanted one; an unchanged entry is
        // left untouched.
        if (file.readText() == wanted) return true;
        file.write(wanted);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool AutostartLoginItem::set(bool on) {
    try {
        support::AtomicFile file(entry_);
        if (!on) {
            // An entry that is hidden or starts another program counts as not enabled, so it stays
            // in place and the call still succeeds.
            if (isEnabled()) file.remove();
            return true;
        }
        std::ostringstream entry;
        entry << "[Desktop Entry]\nType=Application\nName=Velmor Host\n"
              << "Comment=Shows this computer's screen on a paired phone or tablet\n"
              << "Exec=" << execQuoted(program_.string()) << "\nX-GNOME-Autostart-enabled=true\n";
        // The whole file is replaced, so switching on also clears a Hidden=true line left there by
        // a desktop's settings.
        file.write(entry.str());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool AutostartLoginItem::isEnabled() const {
    std::optional<std::string> text;
    try {
        text = support::AtomicFile(entry_).readText();
    } catch (const std::exception&) {
        return false;
    }
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    bool hidden = false;
    bool ours = false;
    while (std::getline(lines, line)) {
        if (line == "Hidden=true") hidden = true;
        // The comparison is exact, quoting included, so an entry for a program at another path is
        // not ours. With several Exec lines the last one decides.
        if (line.rfind("Exec=", 0) == 0) ours = line.substr(5) == execQuoted(program_.string());
    }
    return ours && !hidden;
}

std::filesystem::path runningProgram() {
    std::error_code error;
    // The error argument keeps a failed read from throwing; the result is then an empty path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    static constexpr std::string_view deleted = " (deleted)";
    // Linux adds the mark when the running file was removed or replaced, as an upgrade does:
    // /usr/bin/velmor-host (deleted) becomes /usr/bin/velmor-host, where the new program lies.
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace velmor::hostsystem
