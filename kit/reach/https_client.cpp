/*
 * Runs one blocking HTTPS exchange through libcurl and turns its outcome into a response or a
 * failure kind. send moves the request, with a copy of the client's options, into a job on the
 * shared worker pool, where perform sets up a fresh handle, runs it and gathers status, headers
 * and body. Both sides share one atomic flag: cancellation raises it, and libcurl's progress
 * callback reads it and stops the transfer. The constructor initialises libcurl, which has to
 * happen before the first handle is made.
 */
#include "kit/reach/https_client.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/blocking_pool.hpp"
#include "kit/support/process_pools.hpp"

namespace velmor::reach {

namespace {

struct Transfer {
    const std::atomic<bool>* abort = nullptr;
    std::size_t maxBody = 0;
    bool overflow = false;
    std::string body;
};

// Runs for each piece of the body as it arrives, so an oversized response stops early instead of
// being held whole. With a maxBody of 10 and 8 bytes held, a piece of 2 is kept, while a piece of
// 3 sets overflow and ends the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer->body.size() + length > transfer->maxBody) {
        transfer->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body.append(data, length);
    return length;
}

int checkAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(user);
    // Non-zero makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which failureOf reports as
    // cancelled. Relaxed order is enough because the flag publishes no other data.
    return transfer->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

HTTPSFailure failureOf(CURLcode code, const Transfer& transfer) {
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return HTTPSFailure::cancelled;
        case CURLE_OPERATION_TIMEDOUT:
            return HTTPSFailure::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HTTPSFailure::cannotResolve;
        case CURLE_COULDNT_CONNECT:
            return HTTPSFailure::cannotConnect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HTTPSFailure::tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HTTPSFailure::badURL;
        // libcurl reports this when collectBody takes less than it was given; the overflow flag
        // tells an oversized body from other write errors.
        case CURLE_WRITE_ERROR:
            return transfer.overflow ? HTTPSFailure::tooLarge : HTTPSFailure::transport;
        default:
            return HTTPSFailure::transport;
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Appends one line; false when libcurl could not allocate.
bool append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    // curl_slist_append returns the same head for a list that already had entries, so ownership is
    // released first; reset alone would free the very list it then holds.
    list.reset(grown);
    return true;
}

std::string headerLine(const HTTPHeader& header) {
    // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    if (header.value.empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

// Rejects what would change the shape of the header block: a line break would begin another
// header, a colon or semicolon in the name would move the split from the value, and a NUL would
// cut the C string short.
bool usableHeader(const HTTPHeader& header) {
    if (header.name.empty()) return false;
    for (const char c : header.name) {
        if (c == ':' || c == ';' || c == '\r' || c == '\n' || c == ' ' || c == '\0') return false;
    }
    for (const char c : header.value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

HTTPSResponse failed(HTTPSFailure failure) {
    HTTPSResponse response;
    response.failure = failure;
    return response;
}

HTTPSResponse perform(const HTTPSClient::Options& options, const HTTPSRequest& request,
                      const std::atomic<bool>& abort) {
    // A job cancelled while it waited for a worker ends here without opening a connection.
    if (abort.load()) return failed(HTTPSFailure::cancelled);
    Easy easy(curl_easy_init());
    if (!easy) return failed(HTTPSFailure::transport);
    CURL* e = easy.get();

    List headers;
    for (const auto* list : {&request.headers, &options.headers}) {
        for (const auto& header : *list) {
            if (!usableHeader(header)) return failed(HTTPSFailure::transport);
            if (!append(headers, headerLine(header))) return failed(HTTPSFailure::transport);
        }
    }
    List resolve;
    for (const auto& entry : options.resolve) {
        if (!append(resolve, entry)) return failed(HTTPSFailure::transport);
    }

    List connectTo;
    for (const auto& entry : options.connectTo) {
        if (!append(connectTo, entry)) return failed(HTTPSFailure::transport);
    }

    Transfer transfer;
    transfer.abort = &abort;
    transfer.maxBody = options.maxBody;

    bool set = true;
    // After the first refused option the rest are skipped and set stays false, so nothing is sent
    // unless each option was accepted, the certificate checks included. Numbers are passed as long
    // or curl_off_t because curl_easy_setopt is variadic and expects the exact type.
    const auto opt = [&](CURLoption option, auto value) {
        set = set && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) opt(CURLOPT_CAINFO, options.caFile->c_str());
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.idleTimeout.count()));
    // Together these two options end a transfer that stays under one byte a second for the idle
    // time. libcurl wants whole seconds, so milliseconds round up: 1500 gives (1500 + 999) / 1000
    // = 2, and 0 is raised to 1, as zero would switch the check off.
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<std::int64_t>(1, (options.idleTimeout.count() + 999) / 1000)));
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    if (!options.useProxyEnvironment) opt(CURLOPT_PROXY, "");
    // libcurl keeps pointers to these lists, not copies, so they must stay alive until the
    // transfer ends.
    if (resolve) opt(CURLOPT_RESOLVE, resolve.get());
    if (connectTo) opt(CURLOPT_CONNECT_TO, connectTo.get());
    if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_WRITEFUNCTION, &collectBody);
    opt(CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default; without this line checkAbort would not run.
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &checkAbort);
    opt(CURLOPT_XFERINFODATA, &transfer);
    if (request.method == "GET") {
        opt(CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method == "POST") {
            opt(CURLOPT_POST, 1L);
        } else {
            // CURLOPT_POSTFIELDS below makes libcurl prepare a POST; this replaces just the method
            // word, so a PUT still carries its body.
            opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // The explicit size lets the body hold NUL bytes; without it libcurl would measure the
        // body with strlen.
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        opt(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (!set) return failed(HTTPSFailure::transport);

    const CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) return failed(failureOf(code, transfer));

    HTTPSResponse response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    // The -1 picks the handle's last request, and CURLH_HEADER leaves out trailers, 1xx headers
    // and a proxy's CONNECT answer.
    for (curl_header* h = curl_easy_nextheader(e, CURLH_HEADER, -1, nullptr); h;
         h = curl_easy_nextheader(e, CURLH_HEADER, -1, h)) {
        response.headers.push_back({h->name, h->value});
    }
    response.body = std::move(transfer.body);
    return response;
}

// Clients may be constructed on several threads at once; call_once makes the others wait until the
// first has finished.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view name(HTTPSFailure failure) noexcept {
    switch (failure) {
        case HTTPSFailure::cancelled:
            return "cancelled";
        case HTTPSFailure::timedOut:
            return "timedOut";
        case HTTPSFailure::cannotResolve:
            return "cannotResolve";
        case HTTPSFailure::cannotConnect:
            return "cannotConnect";
        case HTTPSFailure::tls:
            return "tls";
        case HTTPSFailure::badURL:
            return "badURL";
        case HTTPSFailure::tooLarge:
            return "tooLarge";
        case HTTPSFailure::transport:
            return "transport";
    }
    return "transport";
}

// The view points into this response's own headers, so it is valid only while they are unchanged.
std::optional<std::string_view> HTTPSResponse::header(std::string_view wanted) const {
    for (const auto& h : headers) {
        if (sameName(h.name, wanted)) return std::string_view(h.value);
    }
    return std::nullopt;
}

HTTPSClient::HTTPSClient() : HTTPSClient(Options{}) {}

HTTPSClient::HTTPSClient(Options options) : options_(std::move(options)) {
    initialiseOnce();
}

support::BlockingPool& HTTPSClient::pool() {
    static auto& pool = support::processWidePool(poolThreads);
    return pool;
}

asio::awaitable<HTTPSResponse> HTTPSClient::send(HTTPSRequest request) const {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return failed(HTTPSFailure::cancelled);

    // Ownership is shared because either the worker's job or the cancellation handler may let go
    // of the flag last.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([abort](asio::cancellation_type) { abort->store(true); });
    }
    // The job owns its options and request, so it does not depend on this client staying alive
    // while it runs.
    auto work = [options = options_, request = std::move(request), abort] {
        return perform(options, request, *abort);
    };
    HTTPSResponse response = co_await pool().run(std::move(work));
    // Detaches the handler, so a later cancellation of the coroutine does not act on this finished
    // exchange.
    if (slot.is_connected()) slot.clear();
    co_return response;
}

}  // namespace velmor::reach
