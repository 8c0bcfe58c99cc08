/*
 * Gives the printable names of streams and directions.
 */
#include "kit/protocol/message_type.hpp"

namespace velmor::protocol {

std::string_view name(Channel c) noexcept {
    switch (c) {
        case Channel::control:
            return "control";
        case Channel::input:
            return "input";
    }
    // Reached only by a value cast from a number outside the enumeration, such as 7, since every
    // enumerator returns above.
    return "unknown";
}

std::string_view name(MessageDirection d) noexcept {
    switch (d) {
        case MessageDirection::clientToHost:
            return "clientToHost";
        case MessageDirection::hostToClient:
            return "hostToClient";
        case MessageDirection::both:
            return "both";
    }
    return "unknown";
}

}  // namespace velmor::protocol
