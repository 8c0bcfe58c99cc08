/*
 * Runs the blocking pointer and clipboard calls away from the calling coroutine. Each public
 * method copies the callable or bridge it needs into a small lambda and hands it to `apart`, which
 * wraps it in a job that takes the shared mutex and awaits it through `hop_`. When the part it
 * needs is absent, a method answers at once with nullopt, false or nothing, and neither the hop
 * nor the mutex is involved.
 */
#include "apps/host/streaming/session_helpers.hpp"

namespace velmor::hoststreaming {

SessionHelpers::SessionHelpers(Cursor cursor, std::shared_ptr<hostinput::ClipboardBridge> clipboard, Hop hop)
    : cursor_(std::move(cursor)), clipboard_(std::move(clipboard)), hop_(std::move(hop)) {
    if (!hop_) hop_ = support::sharedRunBlocking();
}

SessionHelpers::Cursor SessionHelpers::cursorOf(std::shared_ptr<hostinput::CursorImageReader> reader) {
    Cursor cursor;
    cursor.location = [reader] { return reader->location(); };
    cursor.changedImage = [reader] { return reader->changedImage(); };
    cursor.forget = [reader] { reader->forget(); };
    return cursor;
}

template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> SessionHelpers::apart(Work work) {
    using Result = std::invoke_result_t<Work&>;
    // The job holds its own reference to the mutex, so it can still lock and unlock it even if
    // this object is gone by the time the job runs.
    auto mutex = mutex_;
    if constexpr (std::is_void_v<Result>) {
        std::function<void()> job = [mutex, work]() mutable {
            std::lock_guard lock(*mutex);
            work();
        };
        auto hop = hop_(std::move(job));
        co_await std::move(hop);
    } else {
        // The result lives behind a shared pointer because `std::function` copies its callable,
        // and the copy that runs must fill the same slot that is read here. The outer optional
        // means "has run": for `cursorLocation`, `Result` is itself an optional, so an unknown
        // pointer gives a filled outer optional holding an empty inner one, and `**result` yields
        // that inner one.
        auto result = std::make_shared<std::optional<Result>>();
        std::function<void()> job = [mutex, work, result]() mutable {
            std::lock_guard lock(*mutex);
            *result = work();
        };
        auto hop = hop_(std::move(job));
        co_await std::move(hop);
        co_return std::move(**result);
    }
}

// Each piece of work is named before it is awaited: g++ 12 destroys a lambda temporary that owns shared
// pointers twice when it stands inside a co_await expression.

asio::awaitable<std::optional<hostinput::Point>> SessionHelpers::cursorLocation() {
    if (!cursor_.location) co_return std::nullopt;
    auto read = cursor_.location;
    auto work = apart([read] { return read(); });
    co_return co_await std::move(work);
}

asio::awaitable<std::optional<protocol::CursorImage>> SessionHelpers::changedCursorImage() {
    if (!cursor_.changedImage) co_return std::nullopt;
    auto read = cursor_.changedImage;
    auto work = apart([read] { return read(); });
    co_return co_await std::move(work);
}

asio::awaitable<void> SessionHelpers::forgetCursorImage() {
    if (!cursor_.forget) co_return;
    auto forget = cursor_.forget;
    auto work = apart([forget] { forget(); });
    co_await std::move(work);
}

asio::awaitable<std::optional<std::string>> SessionHelpers::changedClipboardText() {
    if (!clipboard_) co_return std::nullopt;
    auto clipboard = clipboard_;
    auto work = apart([clipboard] { return clipboard->changedText(); });
    co_return co_await std::move(work);
}

asio::awaitable<void> SessionHelpers::skipClipboard() {
    if (!clipboard_) co_return;
    auto clipboard = clipboard_;
    auto work = apart([clipboard] { clipboard->skipCurrent(); });
    co_await std::move(work);
}

asio::awaitable<bool> SessionHelpers::writeClipboard(std::string text, bool concealed) {
    // False without a bridge makes the relay's callers stop before they offer or paste anything.
    if (!clipboard_) co_return false;
    auto clipboard = clipboard_;
    auto work = apart([clipboard, text, concealed] { return clipboard->write(text, concealed); });
    co_return co_await std::move(work);
}

}  // namespace velmor::hoststreaming
