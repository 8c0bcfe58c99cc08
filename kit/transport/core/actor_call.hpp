#pragma once
// The transport's actors enter their strands through the kit's one helper.

#include "kit/support/actor_call.hpp"

namespace velmor::transport {

using support::onStrand;

}  // namespace velmor::transport
