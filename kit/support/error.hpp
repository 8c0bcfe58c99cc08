#pragma once
// The base of every error this system throws itself. A catch that turns a failure into an outcome (a
// closed session, a refused request, a failed start) catches this, plus std::system_error where the
// operating system or Asio can fail, and nothing wider: a foreign exception such as std::bad_alloc or a
// library's logic error is not one of our failures and must not pass as one.

#include <stdexcept>
#include <string>

namespace velmor::support {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

protected:
    // For errors that build their text themselves and override what().
    Error() : std::runtime_error(std::string()) {}
};

}  // namespace velmor::support
