#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/host/input/input_injector.hpp"
#include "apps/host/streaming/member_connection.hpp"
#include "kit/protocol/message.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::hoststreaming {

// One device in the session; told apart by identity.
struct SessionMember {
    std::shared_ptr<MemberConnection> connection;
    std::shared_ptr<hostinput::InputInjector> injector;
    std::optional<transport::DeviceID> device;
    std::optional<protocol::ConfigureDisplay> request;
    bool hasSentKeyframe = false;
    std::optional<protocol::DisplayList> sentDisplayList;
    bool hasReleased = false;
    bool sendsPasswords = false;
    // Handed out once per member, for the password guard.
    std::uint64_t number = 0;
    // The desktop pointer position (root coordinates) last reported to this device.
    std::optional<hostinput::Point> lastReportedCursor;
    // Clipboard text waiting to be offered to this device (only the newest waits behind a slow send), and
    // whether an offer to it is on its way.
    std::optional<std::string> waitingClipboard;
    bool isOfferingClipboard = false;
};

}  // namespace velmor::hoststreaming
