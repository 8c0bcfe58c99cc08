/*
 * Fills the model's stopping and kept-display hooks with calls into one display controller, which
 * the hooks keep alive by sharing it. Without a controller the hooks stay as they were.
 */
#include "apps/host/app/display_services.hpp"

#include <optional>
#include <string>
#include <utility>

namespace velmor::hostapp {

void useDisplayController(HostModelServices& services,
                          std::shared_ptr<hostdisplay::VirtualDisplayController> displays) {
    if (!displays) return;
    services.stopping.putBackDisplays = [displays]() -> asio::awaitable<void> {
        // Putting back waits for the controller's turn, so it does not overlap other work that
        // takes the turn.
        co_await displays->turn().acquire();
        co_await displays->putBackWhatWasLeftBehind();
        displays->turn().release();
    };
    services.stopping.closeDisplay = [displays] { displays->close(); };
    services.removeKeptDisplay = [displays](std::optional<std::string> device) -> asio::awaitable<void> {
        co_await displays->removeKept(std::nullopt, std::move(device));
    };
}

}  // namespace velmor::hostapp
