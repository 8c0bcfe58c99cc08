#pragma once
// This computer's keyboard layout as a character-to-key map, built from the core keyboard's XKB keymap at the
// current group and rebuilt whenever the keymap or the group changes (a watcher thread on a connection of
// its own).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/host/input/key_layout_map.hpp"
#include "apps/host/input/mac_key_table.hpp"
#include "kit/support/log.hpp"
#include "kit/support/owned_thread.hpp"

struct xkb_keymap;

namespace velmor::hostinput {

class KeyLayout {
  public:
    explicit KeyLayout(std::optional<std::string> displayName = std::nullopt, MacKeyTable table = MacKeyTable());
    ~KeyLayout();
    KeyLayout(const KeyLayout&) = delete;
    KeyLayout& operator=(const KeyLayout&) = delete;

    // Builds the map and starts following changes; only the first call does anything.
    void start();
    // Stops following changes and waits for the watcher thread (the host's quit: the program's layout lives
    // until the process ends, so nothing else ends its thread); the map stays as it is and start() does
    // nothing more.
    void stop();
    std::optional<KeyLayoutMap::Key> key(const std::string& character) const;
    std::optional<KeyLayoutMap> map() const;
    KeyLookup lookup() const {
        return [this](const std::string& c) { return key(c); };
    }
    // Key-code changes the host makes itself (spare keys bound for typing) do not rebuild the map.
    void ignoreMappingOf(std::uint8_t first, std::uint8_t last);
    // How many times the map was built (for tests).
    std::uint64_t builds() const { return builds_; }

    // The map of a keymap at a group: two passes (without, then with shift) over the main keys, then two over
    // the keypad; dead keys, controls and white space are left out, the first key found for a character wins.
    static KeyLayoutMap build(xkb_keymap* keymap, std::uint32_t group, const MacKeyTable& table);

  private:
    void rebuild();
    void watch();

    std::optional<std::string> displayName_;
    MacKeyTable table_;
    mutable std::mutex mapMutex_;
    std::optional<KeyLayoutMap> map_;
    std::mutex watchMutex_;
    bool isWatching_ = false;
    std::atomic<std::uint16_t> ignoredRange_{0};
    std::atomic<std::uint64_t> builds_{0};
    int stopEvent_ = -1;
    support::OwnedThread watcher_;
    support::Logger log_{"com.dalvon.velmor.host", "input"};
};

}  // namespace velmor::hostinput
