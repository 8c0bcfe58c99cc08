/*
 * Passes the session's calls on to the live connection in `connection_`, with no checks, retries
 * or error handling of its own, so a result or an exception from there reaches the session
 * unchanged. `hasDiscardedInput` answers directly; the other calls are coroutines that run once
 * awaited and may suspend until the connection answers. The one piece of state made here is the
 * message reader, which `nextMessage` creates on first use and then keeps.
 */
#include "apps/host/streaming/member_connection.hpp"

#include "kit/wiring/host_connection.hpp"

namespace velmor::hoststreaming {

bool HostConnectionMember::hasDiscardedInput() const {
    return connection_->hasDiscardedInput();
}
asio::awaitable<std::optional<protocol::Capabilities>> HostConnectionMember::capabilities() {
    co_return co_await connection_->capabilities();
}
asio::awaitable<std::optional<protocol::PeerCapabilities>> HostConnectionMember::peerCapabilities() {
    co_return co_await connection_->peerCapabilities();
}
// The message is taken by value, so it lives in the coroutine's frame until the send ends; a
// reference could dangle, since the body starts only when the awaitable is awaited.
asio::awaitable<void> HostConnectionMember::send(protocol::Message message) {
    co_await connection_->send(std::move(message));
}
asio::awaitable<void> HostConnectionMember::close(protocol::Disconnect::Reason reason) {
    co_await connection_->close(reason);
}
asio::awaitable<bool> HostConnectionMember::isVideoReady() {
    co_return co_await connection_->isVideoReady();
}
asio::awaitable<video::FrameAnswer> HostConnectionMember::offerFrame(video::EncodedFrame frame, bool takesDelta) {
    co_return co_await connection_->offerFrame(std::move(frame), takesDelta);
}
asio::awaitable<bool> HostConnectionMember::needsKeyframe() {
    co_return co_await connection_->needsKeyframe();
}
asio::awaitable<std::int64_t> HostConnectionMember::encoderBitrate() {
    co_return co_await connection_->encoderBitrate();
}
asio::awaitable<void> HostConnectionMember::setVideoPicture(int width, int height, int maximumFramesPerSecond) {
    co_await connection_->setVideoPicture(width, height, maximumFramesPerSecond);
}
asio::awaitable<int> HostConnectionMember::videoFrameRate(std::optional<double> motion) {
    co_return co_await connection_->videoFrameRate(motion);
}
asio::awaitable<bool> HostConnectionMember::listsDisplays() {
    co_return co_await connection_->listsDisplays();
}
asio::awaitable<bool> HostConnectionMember::sendDisplayList(protocol::DisplayList list) {
    co_return co_await connection_->sendDisplayList(std::move(list));
}
asio::awaitable<bool> HostConnectionMember::hasAskedForSound() {
    co_return co_await connection_->hasAskedForSound();
}
asio::awaitable<bool> HostConnectionMember::keepsMacPlaying() {
    co_return co_await connection_->keepsMacPlaying();
}
asio::awaitable<bool> HostConnectionMember::sendSound(video::EncodedSound sound) {
    co_return co_await connection_->sendSound(std::move(sound));
}
asio::awaitable<void> HostConnectionMember::sendSoundStatus(bool isMacQuiet, bool isMacPlaying) {
    co_await connection_->sendSoundStatus(isMacQuiet, isMacPlaying);
}

asio::awaitable<std::optional<protocol::Message>> HostConnectionMember::nextMessage() {
    // Later calls go on with the same reader instead of asking the connection for a new one per
    // message. No lock guards the check and the assignment, so calls must not overlap on several
    // threads.
    if (!messages_) {
        messages_ = std::make_shared<transport::wiring::HostConnectionMessages>(connection_->messages());
    }
    // The local copy keeps the reader alive while the wait is suspended, even if this member is
    // destroyed meanwhile; nothing after the wait touches the member.
    auto messages = messages_;
    co_return co_await messages->next();
}
asio::awaitable<bool> HostConnectionMember::isReplaced(transport::DeviceID by) {
    co_return co_await connection_->isReplaced(by);
}

}  // namespace velmor::hoststreaming
