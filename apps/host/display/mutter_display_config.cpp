/*
 * Reads the compositor's monitors from a D-Bus reply into plain structs, and turns display
 * placements into logical monitors that go back as a temporary configuration. MutterDisplayConfig
 * makes the bus calls, MutterDisplays converts between the two forms, and a process-wide registry
 * gives connectors their display ids. A usual round is reading(), which keeps its state as the
 * basis, then apply(), which uses the basis up and keeps the arranged state, then isArranged(),
 * which uses that up in turn. Without a kept state, apply() and isArranged() read the compositor
 * themselves. MutterDisplays holds its mutex only to swap the kept states, not during a bus call.
 */
#include "apps/host/display/mutter_display_config.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include <systemd/sd-bus.h>

#include "apps/host/display/mutter_bus.hpp"

namespace velmor::hostdisplay {

namespace {

constexpr const char* configName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* configPath = "/org/gnome/Mutter/DisplayConfig";
constexpr std::uint32_t temporaryMethod = 1;
constexpr std::uint32_t logicalLayoutMode = 1;

// Reads a message part by part; the first failed read makes every later one fail too.
class Parse {
  public:
    // Takes no reference on the message, which must outlive this object.
    explicit Parse(sd_bus_message* m) : m_(m) {}
    bool ok() const { return ok_; }
    // Enters a container; false (without failing) at the end of the enclosing array.
    bool enter(char type, const char* contents) {
        if (!ok_) return false;
        const int r = sd_bus_message_enter_container(m_, type, contents);
        ok_ = r >= 0;
        return r > 0;
    }
    // Belongs to an enter() that returned true; without it the next read would continue inside the
    // wrong container. The bus refuses to leave a container that still has unread content, so
    // callers read or skip everything in it first.
    void exit() {
        if (ok_) ok_ = sd_bus_message_exit_container(m_) >= 0;
    }
    // Strings come back as pointers into the message, so callers copy them before the message is
    // freed.
    template <typename... T>
    void read(const char* types, T*... out) {
        // A result of 0 (the end of an array) counts as a failure here, unlike in enter().
        if (ok_) ok_ = sd_bus_message_read(m_, types, out...) > 0;
    }
    void skip(const char* types) {
        if (ok_) ok_ = sd_bus_message_skip(m_, types) >= 0;
    }
    // An a{sv}, calling `each(key)` for every entry; `each` reads the variant and returns true, or returns
    // false to have it skipped.
    template <typename Each>
    void dictionary(Each each) {
        if (!enter('a', "{sv}")) return;
        while (enter('e', "sv")) {
            const char* key = nullptr;
            read("s", &key);
            // After a failed read `each` is not called, and skip() does nothing, so the loop ends
            // at the next enter().
            if (!ok_ || !each(std::string(key ? key : ""))) skip("v");
            exit();
        }
        exit();
    }
    // A variant holding one basic value of `type`.
    template <typename T>
    void variant(const char* type, T* out) {
        // A value of another type than `type` fails the enter and with it the whole parse, not
        // just this entry.
        if (enter('v', type)) {
            read(type, out);
            exit();
        }
    }
    sd_bus_message* raw() const { return m_; }

  private:
    sd_bus_message* m_;
    bool ok_ = true;
};

MutterMode readMode(Parse& p) {
    MutterMode mode;
    const char* id = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The refresh rate and preferred scale are read only to get past them; MutterMode does not
    // keep them.
    double refresh = 0;
    double preferredScale = 0;
    p.read("siidd", &id, &width, &height, &refresh, &preferredScale);
    mode.id = id ? id : "";
    mode.width = width;
    mode.height = height;
    if (p.enter('a', "d")) {
        // The end of the scales is no error, so this loop asks the bus directly: read() would fail
        // the parse there.
        double scale = 0;
        while (p.ok() && sd_bus_message_read(p.raw(), "d", &scale) > 0) mode.scales.push_back(scale);
        p.exit();
    }
    p.dictionary([&](const std::string& key) {
        // A mode without this key stays not current.
        if (key != "is-current") return false;
        // sd-bus stores a boolean as an int, so a bool here would be written past its end.
        int current = 0;
        p.variant("b", &current);
        mode.isCurrent = current != 0;
        return true;
    });
    return mode;
}

// The four names of a monitor; the connector is the one that identifies it.
std::string readMonitorSpec(Parse& p, std::string* product = nullptr) {
    const char* connector = nullptr;
    const char* vendor = nullptr;
    const char* made = nullptr;
    const char* serial = nullptr;
    if (p.enter('r', "ssss")) {
        p.read("ssss", &connector, &vendor, &made, &serial);
        p.exit();
    }
    if (product) *product = made ? made : "";
    return connector ? connector : "";
}

// Walks the reply in the order of its signature: serial, monitors, logical monitors, properties.
// Each read goes on where the last one stopped, so no step can be moved or dropped without failing
// those after it.
std::optional<MutterDisplayState> parseState(sd_bus_message* m) {
    Parse p(m);
    MutterDisplayState state;
    p.read("u", &state.serial);
    if (p.enter('a', "((ssss)a(siiddada{sv})a{sv})")) {
        while (p.enter('r', "(ssss)a(siiddada{sv})a{sv}")) {
            MutterMonitor monitor;
            monitor.connector = readMonitorSpec(p, &monitor.product);
            if (p.enter('a', "(siiddada{sv})")) {
                while (p.enter('r', "siiddada{sv}")) {
                    monitor.modes.push_back(readMode(p));
                    p.exit();
                }
                p.exit();
            }
            // The monitor's own properties are not used, but must be passed over before the struct
            // can be left.
            p.skip("a{sv}");
            p.exit();
            state.monitors.push_back(std::move(monitor));
        }
        p.exit();
    }
    if (p.enter('a', "(iiduba(ssss)a{sv})")) {
        while (p.enter('r', "iiduba(ssss)a{sv}")) {
            MutterLogicalMonitor logical;
            int primary = 0;
            p.read("iidub", &logical.x, &logical.y, &logical.scale, &logical.transform, &primary);
            logical.primary = primary != 0;
            if (p.enter('a', "(ssss)")) {
                for (;;) {
                    auto connector = readMonitorSpec(p);
                    if (connector.empty()) break;
                    logical.connectors.push_back(std::move(connector));
                }
                p.exit();
            }
            p.skip("a{sv}");
            p.exit();
            state.logical.push_back(std::move(logical));
        }
        p.exit();
    }
    p.dictionary([&](const std::string& key) {
        if (key != "layout-mode") return false;
        std::uint32_t mode = 0;
        p.variant("u", &mode);
        state.logicalLayout = mode == logicalLayoutMode;
        return true;
    });
    // A struct that failed halfway may already be in the lists above, so one bad read discards the
    // whole state.
    if (!p.ok()) return std::nullopt;
    return state;
}

// Our virtual monitors' connectors.
struct Registry {
    std::mutex mutex;
    // From connector name to claimed id. Claiming removes an id's earlier entry, so an id stands
    // here at most once.
    std::map<std::string, DisplayID> claimed;
};

Registry& registry() {
    // Created on first use and not destroyed, so a call late in the process's exit still finds a
    // working mutex.
    static auto* r = new Registry;
    return *r;
}

// Virtual monitors count up from 1; another monitor's id has the top bit set and the rest from its connector's
// name (FNV-1a), so that a run after a crash finds the same ids in the arrangement record.
constexpr DisplayID connectorIDBit = 0x8000'0000u;

DisplayID connectorID(const std::string& connector) {
    std::uint32_t hash = 2166136261u;
    // Unsigned bytes give the same hash whether or not the platform's char is signed, and the
    // 32-bit product is meant to wrap.
    for (unsigned char c : connector) hash = (hash ^ c) * 16777619u;
    // The top bit is forced on, whatever the hash had there: 0x12345678 becomes 0x92345678.
    return connectorIDBit | hash;
}

bool offersScale(const MutterMode& mode, double scale) {
    // The tolerance lets 1.3333 match an offered 1.33333, while 1.25 and 1.3 stay apart. A mode
    // without scales offers none.
    return std::any_of(mode.scales.begin(), mode.scales.end(),
                       [&](double s) { return std::abs(s - scale) < 0.001; });
}

}  // namespace

const MutterMode* MutterMonitor::current() const {
    for (const auto& m : modes) {
        if (m.isCurrent) return &m;
    }
    return nullptr;
}

const MutterMode* MutterMonitor::modeOfSize(int width, int height) const {
    for (const auto& m : modes) {
        if (m.width == width && m.height == height) return &m;
    }
    return nullptr;
}

// The pointer leads into this state's own list, so it is good only while the state lives and the
// list is unchanged. The same holds for logicalOf().
const MutterMonitor* MutterDisplayState::monitor(const std::string& connector) const {
    for (const auto& m : monitors) {
        if (m.connector == connector) return &m;
    }
    return nullptr;
}

const MutterLogicalMonitor* MutterDisplayState::logicalOf(const std::string& connector) const {
    for (const auto& l : logical) {
        if (std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end()) return &l;
    }
    return nullptr;
}

std::vector<std::string> MutterDisplayState::lit() const {
    std::vector<std::string> out;
    for (const auto& m : monitors) {
        // Both conditions matter to callers: placements() and layout() use logicalOf() or
        // current() of a lit connector without checking for null.
        if (m.current() && logicalOf(m.connector)) out.push_back(m.connector);
    }
    return out;
}

// Measured from the current mode of the first connector, or 0 by 0 when there is none. Odd
// transforms are the quarter turns, which swap the sides: a 3840 by 2160 mode with transform 1 and
// scale 2 measures 1080 by 1920 in the logical layout, and 2160 by 3840 otherwise.
std::pair<int, int> MutterDisplayState::sizeOf(const MutterLogicalMonitor& l) const {
    const MutterMonitor* m = l.connectors.empty() ? nullptr : monitor(l.connectors.front());
    const MutterMode* mode = m ? m->current() : nullptr;
    if (!mode) return {0, 0};
    int width = mode->width;
    int height = mode->height;
    if (l.transform % 2 == 1) std::swap(width, height);
    if (logicalLayout && l.scale > 0) {
        return {static_cast<int>(std::lround(width / l.scale)), static_cast<int>(std::lround(height / l.scale))};
    }
    return {width, height};
}

std::shared_ptr<hostsystem::MutterSessionBus> MutterDisplayConfig::bus() {
    // Held through the opening too, so that two callers at once do not open two connections. The
    // returned pointer keeps a connection alive for its caller even when a later call replaces it
    // here.
    std::lock_guard lock(mutex_);
    // A connection that broke is opened again for the next call.
    if (bus_ && bus_->with([](sd_bus* b) { return !b || sd_bus_is_open(b) <= 0; })) bus_.reset();
    if (!bus_) bus_ = hostsystem::MutterSessionBus::open(timeout_);
    return bus_;
}

std::optional<MutterDisplayState> MutterDisplayConfig::read() {
    auto connection = bus();
    if (!connection) return std::nullopt;
    return connection->with([](sd_bus* b) -> std::optional<MutterDisplayState> {
        // Must live until parseState() has returned, since the strings being parsed lie in this
        // message.
        mutterbus::Reply reply;
        if (!b || sd_bus_call_method(b, configName, configPath, configName, "GetCurrentState", reply.error(),
                                     reply.message(), "") < 0) {
            return std::nullopt;
        }
        return parseState(reply.get());
    });
}

bool MutterDisplayConfig::apply(std::uint32_t serial, const std::vector<MutterLogicalMonitor>& logical,
                                std::string* why) {
    auto connection = bus();
    if (!connection) return false;
    return connection->with([&](sd_bus* b) { return b && applyOn(b, serial, logical, why); });
}

bool MutterDisplayConfig::applyOn(sd_bus* b, std::uint32_t serial, const std::vector<MutterLogicalMonitor>& logical,
                                  std::string* why) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(b, &raw, configName, configPath, configName, "ApplyMonitorsConfig") < 0) {
        return false;
    }
    // Owns the message from here on, so each return below drops it.
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw, &sd_bus_message_unref);
    // Each step runs only if those before it worked, so the first error survives to the check
    // after the loop.
    int r = sd_bus_message_append(raw, "uu", serial, temporaryMethod);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(iiduba(ssa{sv}))");
    for (const auto& l : logical) {
        if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "iiduba(ssa{sv})");
        if (r >= 0) r = sd_bus_message_append(raw, "iidub", l.x, l.y, l.scale, l.transform, l.primary ? 1 : 0);
        if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(ssa{sv})");
        // Connectors and modes are paired by index, so whoever builds a logical monitor has to
        // fill both lists alike. One taken straight from a read has no modes and would go out
        // without monitors.
        for (std::size_t i = 0; i < l.connectors.size() && i < l.modes.size(); ++i) {
            // The 0 is the number of entries in the monitor's property dictionary, which is sent
            // empty.
            if (r >= 0) r = sd_bus_message_append(raw, "(ssa{sv})", l.connectors[i].c_str(), l.modes[i].c_str(), 0);
        }
        if (r >= 0) r = sd_bus_message_close_container(raw);
        if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "a{sv}", 0);
    if (r < 0) return false;
    mutterbus::Reply reply;
    // A time of 0 leaves the limit to the connection's default for method calls.
    r = sd_bus_call(b, raw, 0, reply.error(), reply.message());
    if (r < 0) {
        if (why) {
            *why = reply.why(r);
        } else {
            log_.error("GNOME did not take the arrangement: {}", reply.why(r));
        }
        return false;
    }
    return true;
}

DisplayID nextMutterDisplayID() {
    static std::atomic<DisplayID> next{1};
    // The atomic step gives concurrent callers different ids, and the mask keeps the top bit free
    // for ids made from connector names.
    return next.fetch_add(1) & ~connectorIDBit;
}

// The state holds no ids, so each lit connector's id is worked out and compared. A connector that
// is claimed but dark gives nothing. This takes the registry's lock through mutterDisplayID(), so
// it must not be called with that lock held.
std::optional<std::string> mutterConnectorOf(const MutterDisplayState& state, DisplayID id) {
    for (const auto& connector : state.lit()) {
        if (mutterDisplayID(connector) == id) return connector;
    }
    return std::nullopt;
}

DisplayID mutterDisplayID(const std::string& connector) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A claim goes before the hashed name, so a connector's id changes when it is claimed and
    // again when it is released.
    if (auto it = r.claimed.find(connector); it != r.claimed.end()) return it->second;
    return connectorID(connector);
}

void claimMutterConnector(const std::string& connector, DisplayID id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The id's old entry has to go first: when id 3 moves from one connector to another, the old
    // name falls back to its hashed id. Erasing after the insert would remove the new entry as
    // well.
    std::erase_if(r.claimed, [&](const auto& entry) { return entry.second == id; });
    r.claimed[connector] = id;
}

void releaseMutterConnector(DisplayID id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.claimed, [&](const auto& entry) { return entry.second == id; });
}

std::vector<DisplayPlacement> MutterDisplays::placements(const MutterDisplayState& state) {
    const MutterLogicalMonitor* primary = nullptr;
    for (const auto& l : state.logical) {
        if (l.primary) primary = &l;
    }
    // With the primary at 1920,0, a monitor at 0,0 comes out at -1920,0; layout() undoes this
    // shift. Without a primary the positions stay as the compositor gave them.
    const int originX = primary ? primary->x : 0;
    const int originY = primary ? primary->y : 0;
    std::vector<DisplayPlacement> out;
    for (const auto& connector : state.lit()) {
        const auto* l = state.logicalOf(connector);
        DisplayPlacement p;
        p.id = mutterDisplayID(connector);
        p.x = l->x - originX;
        p.y = l->y - originY;
        // Monitors sharing a logical monitor mirror its first one.
        if (l->connectors.front() != connector) p.mirrorOf = mutterDisplayID(l->connectors.front());
        out.push_back(p);
    }
    return out;
}

// Works in three passes: displays with a place of their own, then mirrors, then the shift of the
// whole desktop to its origin. Mirrors wait because the display they follow may come later in the
// placements.
std::optional<std::vector<MutterLogicalMonitor>> MutterDisplays::layout(const MutterDisplayState& state,
                                                                       const std::vector<DisplayPlacement>& placements,
                                                                       std::optional<DisplayID> sizing,
                                                                       std::optional<VirtualDisplaySpec> spec) {
    struct Placed {
        MutterLogicalMonitor logical;
        DisplayID id = 0;
    };
    std::vector<Placed> placed;
    std::vector<std::pair<DisplayPlacement, std::string>> mirrors;
    for (const auto& p : placements) {
        auto connector = mutterConnectorOf(state, p.id);
        // One id that is not lit fails the whole layout instead of leaving that display out.
        if (!connector) return std::nullopt;
        if (p.mirrorOf) {
            mirrors.emplace_back(p, *connector);
            continue;
        }
        const auto* monitor = state.monitor(*connector);
        const auto* mode = monitor->current();
        MutterLogicalMonitor l;
        // Placements carry neither scale nor rotation, so both are taken over from the present
        // state.
        if (const auto* now = state.logicalOf(*connector)) {
            l.scale = now->scale;
            l.transform = now->transform;
        }
        if (sizing && spec && *sizing == p.id) {
            // The device's display draws at its own pixels per point, so text there has its natural size.
            const double wanted = spec->backingScale;
            l.scale = offersScale(*mode, wanted) ? wanted : 1.0;
        }
        l.x = p.x;
        l.y = p.y;
        l.connectors = {*connector};
        l.modes = {mode->id};
        placed.push_back({std::move(l), p.id});
    }
    // The placements measure the device's display in pixels; where GNOME measures logical monitors by their
    // scale, the displays right of it move left by what its scale takes off its width, so that they touch it.
    if (state.logicalLayout && sizing && spec) {
        auto device = std::find_if(placed.begin(), placed.end(), [&](const Placed& x) { return x.id == *sizing; });
        if (device != placed.end()) {
            // A device 2560 pixels wide at x 0 with scale 2 takes up 1280: `right` is 2560 and
            // `shift` 1280, so a display at 2560 moves to 1280 and one at -1920 stays. This comes
            // before the mirrors, which may be placed by the resulting right edge.
            const int right = device->logical.x + spec->widthPixels();
            const int shift = spec->widthPixels() - state.sizeOf(device->logical).first;
            for (auto& x : placed) {
                if (x.id != *sizing && x.logical.x >= right) x.logical.x -= shift;
            }
        }
    }
    for (const auto& [p, connector] : mirrors) {
        auto target = std::find_if(placed.begin(), placed.end(), [&](const Placed& x) { return x.id == *p.mirrorOf; });
        const auto* monitor = state.monitor(connector);
        if (target != placed.end()) {
            const auto* shown = state.monitor(target->logical.connectors.front())->current();
            // All monitors of a logical monitor share its scale, so the mirror needs a mode that
            // has the target's pixel size and also offers the target's scale.
            if (const auto* same = monitor->modeOfSize(shown->width, shown->height);
                same && offersScale(*same, target->logical.scale)) {
                target->logical.connectors.push_back(connector);
                target->logical.modes.push_back(same->id);
                continue;
            }
        }
        // GNOME mirrors only at one size: this one goes right of the others instead.
        int right = 0;
        // Looks at everything placed so far, including mirrors that already ended up here, so
        // several of them line up side by side.
        for (const auto& x : placed) right = std::max(right, x.logical.x + state.sizeOf(x.logical).first);
        MutterLogicalMonitor l;
        if (const auto* now = state.logicalOf(connector)) l.scale = now->scale;
        l.x = right;
        l.y = placed.empty() ? 0 : placed.front().logical.y;
        l.connectors = {connector};
        l.modes = {monitor->current()->id};
        placed.push_back({std::move(l), p.id});
    }
    // GNOME wants the desktop to start at 0,0, with the main display at the origin of our placements.
    int minX = 0;
    int minY = 0;
    bool first = true;
    for (const auto& x : placed) {
        // The first display sets the minimum by itself. Starting from 0 would leave displays at
        // 100 and 2020 where they are, with a gap before the first.
        minX = first ? x.logical.x : std::min(minX, x.logical.x);
        minY = first ? x.logical.y : std::min(minY, x.logical.y);
        first = false;
    }
    std::vector<MutterLogicalMonitor> out;
    for (auto& x : placed) {
        // Has to be decided before the shift, while 0,0 still means the main display. With
        // displays at -1920,0 and 0,0 the second becomes primary, and they go out at 0,0 and
        // 1920,0. Only the first display found at 0,0 gets the flag.
        x.logical.primary = x.logical.x == 0 && x.logical.y == 0 &&
                            std::none_of(out.begin(), out.end(), [](const auto& l) { return l.primary; });
        x.logical.x -= minX;
        x.logical.y -= minY;
        out.push_back(std::move(x.logical));
    }
    return out;
}

// An empty list means either that nothing is lit or that the compositor could not be read;
// current() is the same in this.
std::vector<DisplayID> MutterDisplays::onlineDisplays() {
    std::vector<DisplayID> out;
    if (auto state = config_->read()) {
        for (const auto& connector : state->lit()) out.push_back(mutterDisplayID(connector));
    }
    return out;
}

std::vector<DisplayPlacement> MutterDisplays::current() {
    auto state = config_->read();
    return state ? placements(*state) : std::vector<DisplayPlacement>{};
}

DisplayReading MutterDisplays::reading() {
    auto state = config_->read();
    std::lock_guard lock(mutex_);
    // Replaced even when the read failed, so that apply() does not arrange on an older state than
    // the caller last saw.
    basis_ = state;
    if (!state) return {};
    DisplayReading out;
    for (const auto& connector : state->lit()) out.online.push_back(mutterDisplayID(connector));
    out.placements = placements(*state);
    return out;
}

bool MutterDisplays::apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
                           std::optional<VirtualDisplaySpec> spec) {
    std::optional<MutterDisplayState> state;
    {
        std::lock_guard lock(mutex_);
        // The basis serves one apply() only, as arranging makes it outdated. The arranged state is
        // cleared along with it, so a failure below leaves nothing for isArranged() to mistake for
        // success.
        state = std::exchange(basis_, std::nullopt);
        arranged_.reset();
    }
    const bool known = state.has_value();
    if (!known) state = config_->read();
    if (!state) return false;
    // Nothing to place counts as done without asking the compositor, and leaves no arranged state
    // behind.
    if (placements.empty()) return true;
    auto logical = layout(*state, placements, sizing, spec);
    if (!logical) return false;
    std::string why;
    // On a kept state a refusal may only mean that it is outdated, so the reason is held back
    // until that is known. On a state read just now it is logged at once.
    bool taken = config_->apply(state->serial, *logical, known ? &why : nullptr);
    if (!taken && known) {
        // The compositor refuses a state that changed since it was read: once more on a fresh one.
        auto fresh = config_->read();
        if (!fresh) return false;
        // The same serial means that nothing has changed since the reading: the arrangement itself
        // was refused, and sending it again would not help.
        if (fresh->serial == state->serial) {
            log_.error("GNOME did not take the arrangement: {}", why);
            return false;
        }
        state = std::move(fresh);
        // Worked out anew rather than resent, because modes, scales and lit connectors may differ
        // in the fresh state.
        logical = layout(*state, placements, sizing, spec);
        taken = logical && config_->apply(state->serial, *logical);
    }
    if (!taken) return false;
    // Brings the state up to what was just sent, in place of another read, so that isArranged()
    // can judge it with shows() and mainOf().
    state->logical = std::move(*logical);
    std::lock_guard lock(mutex_);
    arranged_ = std::move(state);
    return true;
}

bool MutterDisplays::isArranged(const VirtualDisplaySpec& spec, DisplayID display) {
    std::optional<MutterDisplayState> state;
    {
        std::lock_guard lock(mutex_);
        // Taken out rather than copied: the first call after a successful apply() costs no round
        // trip, and later ones see what the compositor has by then.
        state = std::exchange(arranged_, std::nullopt);
    }
    if (!state) state = config_->read();
    return state && shows(*state, spec, display) && mainOf(*state) == display;
}

bool MutterDisplays::isOnline(DisplayID display) {
    auto state = config_->read();
    return state && mutterConnectorOf(*state, display).has_value();
}

bool MutterDisplays::shows(const MutterDisplayState& state, const VirtualDisplaySpec& spec, DisplayID display) {
    auto connector = mutterConnectorOf(state, display);
    if (!connector) return false;
    const auto* mode = state.monitor(*connector)->current();
    // Compares the mode's pixels with the spec's, before any rotation or scale. A display with the
    // right size in logical units but another mode does not count.
    return mode && mode->width == spec.widthPixels() && mode->height == spec.heightPixels();
}

bool MutterDisplays::isShowing(const VirtualDisplaySpec& spec, DisplayID display) {
    auto state = config_->read();
    return state && shows(*state, spec, display);
}

// More than a question: when the compositor no longer answers, this also notes the session as gone
// before returning true.
bool MutterDisplays::hasGone() {
    if (hostsystem::compositorAnswers()) return false;
    hostsystem::noteDesktopSessionGone();
    return true;
}

std::optional<DisplayID> MutterDisplays::mainOf(const MutterDisplayState& state) {
    for (const auto& l : state.logical) {
        // The first connector stands for the whole logical monitor, as in placements(), so a
        // display mirroring the main one is not reported as main.
        if (l.primary && !l.connectors.empty()) return mutterDisplayID(l.connectors.front());
    }
    return std::nullopt;
}

std::optional<DisplayID> MutterDisplays::mainDisplay() {
    auto state = config_->read();
    return state ? mainOf(*state) : std::nullopt;
}

}  // namespace velmor::hostdisplay
