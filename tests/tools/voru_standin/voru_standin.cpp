/*
 * Runs a rendezvous service inside the test process: one thread serves HTTPS, another polls two
 * UDP sockets and an eventfd. A registration posted over HTTPS stores a random handle and a key; a
 * keepalive that verifies against that key is challenged, and one that brings back a valid cookie
 * sets the registration's source. Knocks, by UDP or HTTPS, are sent on to that source, so a host
 * must register and complete the keepalive exchange before a knock can reach it. Both threads and
 * the test's own calls share the registrations, switches and logs under mutex_, and changed_ wakes
 * those waiting for news.
 */
#include "tests/tools/voru_standin/voru_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/voru_keepalive.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::testing {

namespace {

using protocol::ReachEndpoint;
using protocol::VoruKeepalive;
using Bytes = std::vector<std::uint8_t>;

// The argument list must not be empty: the error message takes its first entry to say which
// subcommand failed.
void openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = runChild(argv);
    if (result.status != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
}

std::optional<ReachEndpoint> endpointOf(const std::string& address, std::uint16_t port) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &a, 4);
    return ReachEndpoint::normalizing(bytes, port);
}

// Fails in two ways: a missing socket throws, while a refused bind returns -1 so that the
// constructor can try another port.
int bindUDP(const std::string& address, std::uint16_t port) {
    // Non-blocking matters to serveUDP, which reads each socket until recvfrom fails; a blocking
    // socket would hang there and starve the other one.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("stand-in: no UDP socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After a bind to port 0 this is how the port chosen by the kernel becomes known.
std::uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// The names come from fixed English tables, so the process's locale cannot change them. The epoch
// itself gives "Thu, 01 Jan 1970 00:00:00 GMT": tm_wday is 4, tm_mon is 0 and tm_year is 70.
std::string httpDate(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The decoded length must match exactly; a value that is not a string, does not decode or is too
// short or too long gives nothing, which the callers turn into a 400.
std::optional<Bytes> bytesOf(const nlohmann::json& value, std::size_t length) {
    if (!value.is_string()) return std::nullopt;
    auto decoded = transport::Base64URL::decode(value.get<std::string>());
    if (!decoded || decoded->size() != length) return std::nullopt;
    return decoded;
}

// Reads bytes 20 to 27 as a big-endian number: six zero bytes followed by 1 and 2 give 258. The
// datagram must hold at least 28 bytes, so the caller checks its length first.
std::uint64_t counterOf(std::span<const std::uint8_t> datagram) {
    std::uint64_t value = 0;
    for (std::size_t i = 20; i < 28; ++i) value = (value << 8) | datagram[i];
    return value;
}

}  // namespace

// Works in a fixed order: the CA, the server's key and request, the extensions, then the signing
// that needs all of them. The names must not be empty, as the first becomes the subject. The CA
// key and the request stay in the folder beside the three returned files.
TestCertificates TestCertificates::make(const std::filesystem::path& folder,
                                        const std::vector<std::string>& names) {
    std::filesystem::create_directories(folder);
    TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const auto caKey = (folder / "ca.key").string();
    const auto request = (folder / "server.csr").string();
    const auto extensions = folder / "server.ext";
    // "-nodes" leaves the private keys without a passphrase, so openssl and the HTTPS server can
    // load them with nobody there to type one.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             caKey, "-out", out.caFile.string(), "-days", "2", "-subj", "/CN=Velmor test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             out.keyFile.string(), "-out", request, "-subj", "/CN=" + names.front()});
    {
        // The inner scope closes the stream, which flushes the file before openssl reads it below.
        std::ofstream ext(extensions);
        ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=";
        // The default hosts give "DNS:a.voru.test,DNS:b.voru.test", so one certificate serves both
        // names.
        for (std::size_t i = 0; i < names.size(); ++i) ext << (i ? "," : "") << "DNS:" << names[i];
        ext << "\n";
    }
    openssl({"x509", "-req", "-in", request, "-CA", out.caFile.string(), "-CAkey", caKey, "-CAcreateserial",
             "-out", out.certFile.string(), "-days", "2", "-extfile", extensions.string()});
    return out;
}

VoruStandIn::VoruStandIn() : VoruStandIn(Options{}) {}

VoruStandIn::VoruStandIn(Options options) : options_(std::move(options)) {
    if (options_.folder.empty()) {
        // mkdtemp writes the final name over the X's in place, hence the modifiable string.
        // madeFolder_ is set only on this path, so the destructor removes a folder made here and
        // leaves a caller's folder alone.
        std::string pattern = (std::filesystem::temp_directory_path() / "voru-standin-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("stand-in: no temporary folder");
        madeFolder_ = pattern;
        options_.folder = madeFolder_;
    }
    // Must come before the SSLServer is built, since its constructor is given these files.
    certificates_ = TestCertificates::make(options_.folder, {options_.hostA, options_.hostB});

    // One port free at both addresses.
    for (int attempt = 0; attempt < 50 && socketB_ < 0; ++attempt) {
        // With udpPort 0 the kernel picks a port at A, and B must then get the same number. If B
        // cannot have it, A is closed and another port is tried, up to 50 times. A port asked for
        // by number gets one try, as a retry would only ask for it again.
        socketA_ = bindUDP(options_.addressA, options_.udpPort);
        if (socketA_ < 0) throw std::runtime_error("stand-in: cannot bind address A");
        udpPort_ = portOf(socketA_);
        socketB_ = bindUDP(options_.addressB, udpPort_);
        if (socketB_ < 0) {
            ::close(socketA_);
            socketA_ = -1;
            if (options_.udpPort != 0) throw std::runtime_error("stand-in: cannot bind address B");
        }
    }
    if (socketB_ < 0) throw std::runtime_error("stand-in: no port free at both addresses");
    // The UDP thread polls without a timeout; a write to this descriptor is what lets the
    // destructor end it.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    https_ =
        std::make_unique<httplib::SSLServer>(certificates_.certFile.c_str(), certificates_.keyFile.c_str());
    // All three routes pass through here, so canned answers, the date switches and the request log
    // work alike for each. A canned reply skips `normal` altogether: nothing is registered and no
    // knock is sent on.
    const auto answer = [this](const httplib::Request& request, httplib::Response& response,
                               const std::function<Canned(const std::string&)>& normal) {
        Request seen;
        seen.path = request.path;
        seen.body = request.body;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            seen.headers[lower] = value;
        }
        std::optional<Canned> canned;
        std::chrono::milliseconds offset{};
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            // Counted replies go before the standing one, and once the count reaches 0 requests
            // fall back to canned_. Counting under the lock keeps two simultaneous requests from
            // both taking the last one.
            if (cannedNextCount_ > 0) {
                canned = cannedNext_;
                --cannedNextCount_;
            } else {
                canned = canned_;
            }
            offset = dateOffset_;
            text = dateText_;
        }
        // Runs with mutex_ released, because the normal handlers lock it themselves and the knock
        // handler may wait for seconds.
        const Canned reply = canned ? *canned : normal(request.body);
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
        response.set_header("Date", text ? *text : httpDate(std::chrono::system_clock::now() + offset));
        seen.status = reply.status;
        {
            // Logged after the handler has run, so a test that sees a successful registration
            // request here also finds its entry in registrations().
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(seen));
        }
        changed();
    };
    const auto registerNormal = [this](const std::string& body, bool pairing) -> Canned {
        // With exceptions turned off, malformed JSON yields a discarded value, which is no object
        // and so ends in the 400 below.
        const auto json = nlohmann::json::parse(body, nullptr, false);
        const Canned refused = badRequest();
        if (!json.is_object()) return refused;
        Registration made;
        made.pairing = pairing;
        const std::set<std::string> expected =
            pairing ? std::set<std::string>{"v", "keepaliveKey", "lookupSecret"}
                    : std::set<std::string>{"v", "day", "keepaliveKey", "voruSecrets"};
        std::set<std::string> keys;
        for (const auto& item : json.items()) keys.insert(item.key());
        // The key set must match exactly, so an extra field is refused like a missing one. This
        // check must precede the lookups below: operator[] on a const object requires the key to
        // exist.
        if (keys != expected) return refused;
        if (!json["v"].is_number_integer() || json["v"].get<int>() != 1) return refused;
        auto key = bytesOf(json["keepaliveKey"], 32);
        if (!key) return refused;
        made.key = *key;
        if (pairing) {
            auto lookupSecret = bytesOf(json["lookupSecret"], 32);
            if (!lookupSecret) return refused;
            made.lookupSecret = *lookupSecret;
        } else {
            if (!json["day"].is_number_unsigned()) return refused;
            made.day = json["day"].get<std::uint32_t>();
            const auto& secrets = json["voruSecrets"];
            // Between 1 and 32 secrets are accepted. One bad secret refuses the whole request, and
            // nothing has been stored by then because `made` is still local.
            if (!secrets.is_array() || secrets.empty() || secrets.size() > 32) return refused;
            for (const auto& s : secrets) {
                auto secret = bytesOf(s, 32);
                if (!secret) return refused;
                made.secrets.push_back(*secret);
            }
        }
        // The handle is how a later keepalive finds this registration, whose key then proves it.
        made.handle = transport::RandomBytes::make(16);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // With the default lease of 172800 seconds, a clock at 1000000 gives 1172800. The time is
        // only reported to the client; entries stay in registrations_ after it.
        const std::uint64_t expiresAt = static_cast<std::uint64_t>(now) + options_.leaseSeconds;
        nlohmann::json reply{{"handle", transport::Base64URL::encode(made.handle)}, {"expiresAt", expiresAt}};
        {
            std::lock_guard lock(mutex_);
            registrations_.push_back(std::move(made));
        }
        return {200, reply.dump()};
    };
    https_->Post("/v1/register", [answer, registerNormal](const httplib::Request& q, httplib::Response& r) {
        answer(q, r, [&](const std::string& body) { return registerNormal(body, false); });
    });
    https_->Post("/v1/pairing", [answer, registerNormal](const httplib::Request& q, httplib::Response& r) {
        answer(q, r, [&](const std::string& body) { return registerNormal(body, true); });
    });
    https_->Post("/v1/knock", [this, answer](const httplib::Request& q, httplib::Response& r) {
        answer(q, r, [this](const std::string& body) -> Canned {
            const Bytes knock(body.begin(), body.end());
            std::shared_ptr<PendingKnock> pending;
            std::optional<ReachEndpoint> target;
            {
                std::lock_guard lock(mutex_);
                target = knockTarget(knock);
                if (target) {
                    // Stored before the knock is sent, so that even an immediate reply finds it.
                    // The empty device marks an HTTPS knock, whose reply is kept in the entry
                    // rather than sent on by UDP. Shared ownership keeps the entry valid here
                    // while the vector grows.
                    pending = std::make_shared<PendingKnock>(PendingKnock{
                        Bytes(knock.begin() + 4, knock.begin() + 20),
                        Bytes(knock.begin() + 28, knock.begin() + 40), std::nullopt, std::nullopt});
                    pendingKnocks_.push_back(pending);
                }
            }
            if (!target) return {204, ""};
            // The block above has released mutex_, which sendFrom takes itself.
            sendFrom(false, *target, knock, Kind::knock, 0);
            std::unique_lock lock(mutex_);
            // The wait releases the lock so the UDP thread can store the reply. changed_ fires for
            // other news too, hence the predicate. A timeout gives 204, the same answer as a knock
            // that names no known target.
            changed_.wait_for(lock, options_.knockReplyWait, [&] { return pending->reply.has_value(); });
            if (!pending->reply) return {204, ""};
            return {200, std::string(pending->reply->begin(), pending->reply->end())};
        });
    });
    // Binding happens before the threads start, so a taken port throws from the constructor and
    // httpsPort_ is known when it returns.
    if (options_.httpsPort == 0) {
        const int port = https_->bind_to_any_port(options_.addressA);
        if (port <= 0) throw std::runtime_error("stand-in: cannot bind HTTPS");
        httpsPort_ = static_cast<std::uint16_t>(port);
    } else {
        if (!https_->bind_to_port(options_.addressA, options_.httpsPort)) {
            throw std::runtime_error("stand-in: cannot bind HTTPS");
        }
        httpsPort_ = options_.httpsPort;
    }
    // listen_after_bind blocks for the server's whole life, so it needs its own thread; the loop
    // below holds the constructor until the listener is running.
    httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
    udpThread_ = std::thread([this] { serveUDP(); });
    while (!https_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

VoruStandIn::~VoruStandIn() {
    if (https_) https_->stop();
    if (httpsThread_.joinable()) httpsThread_.join();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (udpThread_.joinable()) udpThread_.join();
    // Descriptors are closed only after both threads have ended, since either may still use a
    // socket until then and a closed number could be reused.
    for (int fd : {socketA_, socketB_, wake_}) {
        if (fd >= 0) ::close(fd);
    }
    if (!madeFolder_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(madeFolder_, ignored);
    }
}

ReachEndpoint VoruStandIn::endpointA() const {
    return *endpointOf(options_.addressA, udpPort_);
}
ReachEndpoint VoruStandIn::endpointB() const {
    return *endpointOf(options_.addressB, udpPort_);
}

std::vector<std::string> VoruStandIn::curlConnectTo() const {
    return {options_.hostA + ":443:" + options_.addressA + ":" + std::to_string(httpsPort_)};
}

std::string VoruStandIn::registerURL() const {
    return "https://" + options_.hostA + "/v1/register";
}

void VoruStandIn::answerWith(std::optional<Canned> canned) {
    std::lock_guard lock(mutex_);
    canned_ = std::move(canned);
}

// A second call replaces the reply and whatever count was left; calls do not queue up.
void VoruStandIn::answerNext(Canned canned, int count) {
    std::lock_guard lock(mutex_);
    cannedNext_ = std::move(canned);
    cannedNextCount_ = count;
}

// A negative offset sets the header back: -60000 ms makes it one minute old. Keepalive cookies and
// expiresAt keep using the real clock.
void VoruStandIn::skewDate(std::chrono::milliseconds offset) {
    std::lock_guard lock(mutex_);
    dateOffset_ = offset;
}

void VoruStandIn::dateText(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    dateText_ = std::move(text);
}

void VoruStandIn::setHeld(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

void VoruStandIn::drop(Kind kind, bool dropped) {
    std::lock_guard lock(mutex_);
    if (dropped) {
        dropped_.insert(kind);
    } else {
        dropped_.erase(kind);
    }
}

// This and the two accessors below return copies made under the lock, so a test can walk through
// them while the threads go on adding entries.
std::vector<VoruStandIn::Request> VoruStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<VoruStandIn::Registration> VoruStandIn::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

std::vector<VoruStandIn::Datagram> VoruStandIn::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

bool VoruStandIn::waitFor(const std::function<bool(const VoruStandIn&)>& ready,
                          std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
        // `ready` is called unlocked because it normally calls requests(), registrations() or
        // datagrams(), which lock the same non-recursive mutex.
        lock.unlock();
        if (ready(*this)) return true;
        lock.lock();
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            // One last check at the deadline, so a change that arrived just as time ran out still
            // counts.
            return ready(*this);
        }
    }
}

void VoruStandIn::changed() const {
    changed_.notify_all();
}

std::optional<ReachEndpoint> VoruStandIn::knockTarget(std::span<const std::uint8_t> knock) const {
    // The length is compared first, which keeps the magic comparison and the fixed offsets below
    // within the buffer.
    if (knock.size() == protocol::PairingKnock::length &&
        std::equal(protocol::PairingKnock::magic.begin(), protocol::PairingKnock::magic.end(), knock.begin())) {
        // A pairing knock: found by its code's lookup, which only the registered lookup secret gives.
        const auto lookup = knock.subspan(4, 16);
        // Searches from the newest registration, so a repeated one with the same secret wins. One
        // whose keepalive has not been accepted yet has no source and is passed over, leaving an
        // older one to answer.
        for (auto r = registrations_.rbegin(); r != registrations_.rend(); ++r) {
            if (!r->pairing || !r->source || r->lookupSecret.empty()) continue;
            Bytes tagInput(protocol::TypedPairingKeys::lookupLabel.begin(), protocol::TypedPairingKeys::lookupLabel.end());
            tagInput.insert(tagInput.end(), r->lookupSecret.begin(), r->lookupSecret.end());
            // The lookup is the first 16 bytes of SHA-256 over the label followed by the secret;
            // the rest of the digest is not compared.
            const auto expected = protocol::ReachCrypto::sha256(tagInput);
            if (!std::equal(lookup.begin(), lookup.end(), expected.begin())) continue;
            // A matching lookup settles which registration is meant, so a wrong tag ends the
            // search instead of trying older ones.
            if (!protocol::PairingKnock::hasValidRouteTag(knock, protocol::ReachDerivation::routeKey(r->lookupSecret))) {
                return std::nullopt;
            }
            return r->source;
        }
        return std::nullopt;
    }
    const auto envelope = protocol::KnockEnvelope::parse(knock);
    if (!envelope) return std::nullopt;
    // Bytes 4 to 19 name the secret, and the 16 bytes right after the header are a tag computed
    // from that secret's route key and the header.
    const auto voruID = knock.subspan(4, 16);
    const auto header = knock.first(protocol::KnockEnvelope::headerLength);
    const auto tag = knock.subspan(protocol::KnockEnvelope::headerLength, 16);
    for (auto r = registrations_.rbegin(); r != registrations_.rend(); ++r) {
        if (!r->source) continue;
        // A registration may hold several secrets, and a knock naming any one of them reaches the
        // same source.
        for (const auto& secret : r->secrets) {
            const auto id = protocol::ReachDerivation::voruID(secret);
            if (!std::equal(id.begin(), id.end(), voruID.begin(), voruID.end())) continue;
            const auto expected =
                protocol::ReachDerivation::routeTag(protocol::ReachDerivation::routeKey(secret), header);
            if (!std::equal(expected.begin(), expected.end(), tag.begin(), tag.end())) return std::nullopt;
            return r->source;
        }
    }
    return std::nullopt;
}

void VoruStandIn::serveUDP() {
    pollfd fds[3] = {{socketA_, POLLIN, 0}, {socketB_, POLLIN, 0}, {wake_, POLLIN, 0}};
    std::array<std::uint8_t, 2048> buffer{};
    while (true) {
        if (::poll(fds, 3, -1) < 0) {
            // A signal only interrupts the wait; any other poll error ends the thread.
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Reads until the socket is empty, when recvfrom returns -1. An empty datagram returns
            // 0 and is still handled and logged; one longer than 2048 bytes is cut to the buffer's
            // size.
            while (true) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                std::array<std::uint8_t, 4> address{};
                std::memcpy(address.data(), &from.sin_addr, 4);
                const auto source = ReachEndpoint::normalizing(address, ntohs(from.sin_port));
                if (!source) continue;
                handleDatagram(i == 1, *source, Bytes(buffer.begin(), buffer.begin() + n));
            }
        }
    }
}

void VoruStandIn::handleDatagram(bool toB, const ReachEndpoint& from, Bytes bytes) {
    // Starts as `other` and is renamed only when a check below succeeds, so whatever arrives at B,
    // or fails to verify at A, is logged as `other` and gets no reply.
    Datagram seen{toB, true, Kind::other, from, bytes, 0, false};
    std::optional<std::pair<Bytes, Kind>> reply;
    std::optional<ReachEndpoint> replyTo;
    std::uint64_t replyCounter = 0;
    {
        std::lock_guard lock(mutex_);
        const std::string_view magic = VoruKeepalive::keepaliveMagic;
        if (!toB && bytes.size() == VoruKeepalive::length &&
            std::equal(magic.begin(), magic.end(), bytes.begin())) {
            VoruKeepalive::Handle handle{};
            std::copy_n(bytes.begin() + 4, handle.size(), handle.begin());
            const std::uint64_t counter = counterOf(bytes);
            VoruKeepalive::Cookie cookie{};
            std::copy_n(bytes.begin() + 28, cookie.size(), cookie.begin());
            for (auto& registration : registrations_) {
                if (!std::equal(handle.begin(), handle.end(), registration.handle.begin(),
                                registration.handle.end())) {
                    continue;
                }
                const auto expected = VoruKeepalive::keepalive(registration.key, handle, counter, cookie);
                // Rebuilds the whole keepalive from the stored key and compares every byte. The
                // handle has already picked the registration, so a mismatch stops the search.
                if (!std::equal(expected.begin(), expected.end(), bytes.begin(), bytes.end())) break;
                seen.kind = Kind::keepalive;
                seen.counter = counter;
                seen.zeroCookie = cookie == VoruKeepalive::Cookie{};
                const auto minute =
                    static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
                const auto current = VoruKeepalive::cookie(registration.key, handle, from, minute);
                // A cookie belongs to the sender's endpoint and a minute, and the previous
                // minute's is accepted too, so one handed out just before the minute turns still
                // works. Issued in minute 100, it passes in 100 and 101; in 102 the sender gets a
                // new challenge.
                const auto previous = VoruKeepalive::cookie(registration.key, handle, from, minute - 1);
                replyCounter = counter;
                if (!seen.zeroCookie && (cookie == current || cookie == previous)) {
                    // Set only once the sender has returned a cookie made for this endpoint, which
                    // shows that it receives there. A host that moves is challenged at its new
                    // endpoint before knocks follow it.
                    registration.source = from;
                    const auto ack = VoruKeepalive::ack(registration.key, handle, counter, held_);
                    reply.emplace(Bytes(ack.begin(), ack.end()), Kind::ack);
                } else {
                    const auto challenge =
                        VoruKeepalive::challenge(registration.key, handle, counter, current);
                    reply.emplace(Bytes(challenge.begin(), challenge.end()), Kind::challenge);
                }
                break;
            }
        }
        if (!toB && seen.kind == Kind::other) {
            if (const auto target = knockTarget(bytes)) {
                // A device's knock: relayed to the host, its reply expected back at A.
                seen.kind = Kind::knock;
                pendingKnocks_.push_back(std::make_shared<PendingKnock>(
                    PendingKnock{Bytes(bytes.begin() + 4, bytes.begin() + 20),
                                 Bytes(bytes.begin() + 28, bytes.begin() + 40), from, std::nullopt}));
                replyTo = *target;
                reply.emplace(bytes, Kind::knock);
            } else if ((bytes.size() >= protocol::KnockReply::minLength &&
                        bytes.size() <= protocol::KnockReply::maxLength &&
                        std::equal(protocol::KnockReply::magic.begin(), protocol::KnockReply::magic.end(),
                                   bytes.begin())) ||
                       (bytes.size() >= protocol::PairingKnockReply::minLength &&
                        bytes.size() <= protocol::PairingKnockReply::maxLength &&
                        std::equal(protocol::PairingKnockReply::magic.begin(),
                                   protocol::PairingKnockReply::magic.end(), bytes.begin()))) {
                // A knock reply, or a pairing knock reply (its lookup where the other has the voru
                // identifier): both name the knock's nonce at the same place.
                const Bytes voruID(bytes.begin() + 4, bytes.begin() + 20);
                // The nonce sits at bytes 28 to 39 of a knock and comes back at bytes 20 to 31 of
                // its reply. Together with the 16-byte identifier it picks the waiting knock.
                const Bytes inReplyTo(bytes.begin() + 20, bytes.begin() + 32);
                for (auto& pending : pendingKnocks_) {
                    if (pending->voruID != voruID || pending->nonce != inReplyTo) continue;
                    seen.kind = Kind::knockReply;
                    // A UDP knock remembers its device, and the reply goes there. Otherwise an
                    // HTTPS handler is waiting, and the changed() at the end wakes it to take the
                    // stored bytes.
                    if (pending->device) {
                        replyTo = *pending->device;
                        reply.emplace(bytes, Kind::knockReply);
                    } else {
                        pending->reply = bytes;
                    }
                    break;
                }
            }
        }
        datagrams_.push_back(std::move(seen));
        // Dropping stops only the outgoing datagram: the received one is already logged, and a
        // source or pending knock set above remains.
        if (reply && dropped_.contains(reply->second)) reply.reset();
    }
    // Must stay outside the locked block, because sendFrom locks mutex_ to write the log.
    // Challenges and acknowledgements have no replyTo and go back to the sender.
    if (reply) sendFrom(toB, replyTo.value_or(from), reply->first, reply->second, replyCounter);
    changed();
}

void VoruStandIn::sendFrom(bool fromB, const ReachEndpoint& to, std::span<const std::uint8_t> bytes,
                           Kind kind, std::uint64_t counter) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    const auto address = to.address().bytes();
    // The address bytes are already in network order and are copied as they are, while the port is
    // a host number and needs htons.
    std::memcpy(&sa.sin_addr, address.data(), 4);
    ::sendto(fromB ? socketB_ : socketA_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa),
             sizeof sa);
    std::lock_guard lock(mutex_);
    // For a sent entry the first field tells which socket it left from and the peer is the
    // recipient. It is logged after the send, so the other side may react before the entry shows
    // up.
    datagrams_.push_back({fromB, false, kind, to, Bytes(bytes.begin(), bytes.end()), counter, false});
}

}  // namespace velmor::testing
