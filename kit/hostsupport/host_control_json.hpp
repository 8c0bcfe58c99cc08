#pragma once
// The JSON values of the control exchange's records, for the line codec and for callers that print or read
// the JSON form themselves.

#include <optional>

#include <nlohmann/json.hpp>

#include "kit/hostsupport/host_control.hpp"

namespace velmor::hostsupport {

// Readers give none for a message that breaks the wire rules in any part: a missing required key, a value
// of the wrong type (an integer with a fraction or an exponent, a port outside 0..65535, a time outside
// signed 64 bits), an enumeration string outside its list. Unknown keys are ignored, null is "no value".

nlohmann::json toJSON(const HostControlRequest& request);
nlohmann::json toJSON(const HostControlResponse& response);
nlohmann::json toJSON(const HostControlStatus& status);
nlohmann::json toJSON(const HostReachStatus& reach);

std::optional<HostControlRequest> requestFromJSON(const nlohmann::json& json);
std::optional<HostControlResponse> responseFromJSON(const nlohmann::json& json);
std::optional<HostControlStatus> statusFromJSON(const nlohmann::json& json);
std::optional<HostReachStatus> reachStatusFromJSON(const nlohmann::json& json);

}  // namespace velmor::hostsupport
