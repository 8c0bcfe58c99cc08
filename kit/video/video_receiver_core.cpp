/*
 * Turns sealed datagrams and clock ticks into frames, sound and messages. A datagram is opened
 * first; a video fragment then passes through the reports, the repair tracker and the assembler in
 * turn, while sound leaves at once. Ticks drive what depends on time: late deliveries, repair
 * requests, given-up frames and periodic reports. Time comes in only as an argument, and one
 * plaintext buffer serves every datagram, so calls must not overlap.
 */
#include "kit/video/video_receiver_core.hpp"

#include <algorithm>

namespace velmor::video {
namespace {

constexpr std::int64_t soundReplayWindow = 256;
constexpr Duration idleReportInterval = std::chrono::seconds(1);

// Replaces the configured deltaDeadline with the delivery lateness, 150 ms by default, so that
// repair and delivery start from one limit. setRoundTrip later moves both together.
RepairConfiguration repairWithDeadline(RepairConfiguration repair, Duration lateness) {
    repair.deltaDeadline = lateness;
    return repair;
}

}  // namespace

VideoReceiverCore::VideoReceiverCore(const protocol::VideoFlowKey& key, std::uint32_t flowID,
                                     VideoReceiverConfiguration configuration, bool acceptsSound, Instant now)
    : configuration_(configuration),
      flowID_(flowID),
      receiver_(configuration.assemblerLimits, configuration.delivery),
      opener_(key.bytes(), flowID, protocol::VideoFlowDirection::hostToClient, configuration.replayWindow),
      repair_(repairWithDeadline(configuration.repair, configuration.delivery.maxLateness)),
      reports_(configuration.reportInterval, idleReportInterval, now) {
    if (acceptsSound) {
        soundOpener_.emplace(key.bytes(), flowID, protocol::VideoFlowDirection::hostAudio, soundReplayWindow);
    }
}

VideoReceiverOutput VideoReceiverCore::receive(std::span<const std::uint8_t> datagram, Instant now) {
    VideoReceiverOutput output;
    // Opened without allocating or throwing: a flood of forged datagrams costs only the check.
    const std::size_t room =
        std::min<std::size_t>(datagram.size(), protocol::VideoFlowWire::maxDatagramLength);
    // The buffer grows but never shrinks here, so a datagram no longer than an earlier one needs
    // no allocation.
    if (plaintext_.size() < room) {
        plaintext_.resize(room);
    }
    protocol::VideoDatagramOpener::Opened opened;
    if (protocol::VideoFlowWire::isSound(datagram)) {
        // A true result from openInto means failure. A flow that takes no sound has no sound
        // opener, so its sound datagrams count as rejected.
        if (!soundOpener_ || soundOpener_->openInto(datagram, plaintext_, opened)) {
            ++stats_.datagramsRejected;
            return output;
        }
        try {
            output.sound.push_back(protocol::AudioPacket::decoding(
                std::span<const std::uint8_t>(plaintext_.data(), opened.plaintextLength)));
        } catch (const protocol::ProtocolError&) {
            ++stats_.datagramsRejected;
            return output;
        }
        ++stats_.soundPacketsAccepted;
        return output;
    }

    if (opener_.openInto(datagram, plaintext_, opened)) {
        ++stats_.datagramsRejected;
        return output;
    }
    const std::span<const std::uint8_t> plaintext(plaintext_.data(), opened.plaintextLength);
    protocol::VideoPacketHeader packet;
    protocol::VideoFragmentHeader fragment;
    try {
        packet = protocol::VideoPacketHeader::decode(plaintext);
        // The clamp gives the fragment decoder an empty span when the plaintext is shorter than
        // the packet header, because subspan must not start past the end.
        fragment = protocol::VideoFragmentHeader::decode(
            plaintext.subspan(std::min(plaintext.size(), protocol::VideoPacketHeader::encodedLength)));
    } catch (const protocol::ProtocolError&) {
        ++stats_.datagramsMalformed;
        return output;
    }
    ++stats_.datagramsAccepted;
    if (packet.isRetransmission) {
        ++stats_.retransmissionsReceived;
    }
    // The size reported is that of the whole sealed datagram, not of its plaintext.
    reports_.packetArrived(opened.counter, static_cast<std::int64_t>(datagram.size()), packet.sendTimeMicros,
                           now);
    repair_.noteFragment(fragment.frameNumber, packet.isKeyframe, now);
    auto actions =
        receiver_.receiveDatagram(plaintext.subspan(protocol::VideoPacketHeader::encodedLength), now);
    emit(actions, output);
    return output;
}

VideoReceiverOutput VideoReceiverCore::tick(Instant now) {
    VideoReceiverOutput output;
    auto delivery = receiver_.tick(now);
    emit(delivery, output);

    // The next frame number is read after the delivery tick above, so repair works from the
    // position that tick has reached.
    for (auto& action : repair_.poll(receiver_.assembler(), receiver_.policy().nextFrameNumber(), now)) {
        if (action.kind == RepairAction::Kind::nack) {
            ++stats_.nacksSent;
            output.messages.emplace_back(
                protocol::VideoNack{flowID_, action.frameNumber, std::move(action.ranges)});
        } else {
            ++stats_.framesGivenUp;
            auto lost = receiver_.frameLost(action.frameNumber, now);
            emit(lost, output);
        }
    }
    // The report comes last so that it counts frames delivered earlier in this tick, including any
    // released by giving up a frame.
    if (auto report = reports_.report(now)) {
        output.messages.emplace_back(*report);
    }
    return output;
}

// Adds the margin to the round trip, then applies the floor and the cap. With the defaults, 40 ms
// gives 120 and is raised to 150, 200 ms gives 280, and 700 ms gives 780 and is cut to 600. The
// cap is applied last, so it wins over a larger configured floor.
void VideoReceiverCore::setRoundTrip(Duration roundTrip) {
    const Duration lateness =
        std::min(std::max(roundTrip + configuration_.repairMargin, configuration_.delivery.maxLateness),
                 configuration_.maximumLateness);
    receiver_.setMaxLateness(lateness);
    repair_.configuration.deltaDeadline = lateness;
    repair_.roundTrip = roundTrip;
    reports_.setRoundTrip(roundTrip);
}

// Moves the frames out, so the actions are spent afterwards. A deliver action must carry a frame;
// a dropped one adds nothing to the output and is not counted as delivered.
void VideoReceiverCore::emit(std::vector<DeliveryAction>& actions, VideoReceiverOutput& output) {
    for (auto& action : actions) {
        switch (action.kind) {
            case DeliveryAction::Kind::deliver:
                output.frames.push_back(std::move(*action.frame));
                reports_.frameDelivered();
                break;
            case DeliveryAction::Kind::requestKeyframe:
                output.messages.push_back(protocol::Message::requestKeyframe());
                break;
            case DeliveryAction::Kind::dropped:
                break;
        }
    }
}

}  // namespace velmor::video
