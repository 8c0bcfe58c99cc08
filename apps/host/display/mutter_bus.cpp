/*
 * Frees what one bus call filled in, and words its failure from the error or the negative errno.
 */
#include "apps/host/display/mutter_bus.hpp"

#include <cstring>

namespace velmor::hostdisplay::mutterbus {

Reply::~Reply() {
    sd_bus_message_unref(message_);
    sd_bus_error_free(&error_);
}

std::string Reply::why(int r) const {
    return error_.message ? std::string(error_.message) : std::string(std::strerror(-r));
}

}  // namespace velmor::hostdisplay::mutterbus
