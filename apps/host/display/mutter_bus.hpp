#pragma once
// A method reply of the session bus that frees itself, for the GNOME display pieces.
#include <string>

#include <systemd/sd-bus.h>

namespace velmor::hostdisplay::mutterbus {

class Reply {
  public:
    Reply() = default;
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    sd_bus_message** message() { return &message_; }
    sd_bus_message* get() const { return message_; }
    sd_bus_error* error() { return &error_; }
    // What the bus said of a failed call (its error's text, else the errno's).
    std::string why(int r) const;

  private:
    sd_bus_message* message_ = nullptr;
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace velmor::hostdisplay::mutterbus
