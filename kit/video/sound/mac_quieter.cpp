/*
 * Quiets the default sound output and later puts it back, keeping a stored record of each change
 * so that a later run can undo it. quiet prefers moving streams, then mute, then volume, and saves
 * the record through remember before it touches the device, dropping it with forget if the device
 * refuses. restore, defaultOutputChanged and recover undo changes through putBack, which keeps the
 * entries that stillQuieted could not settle. Records run from oldest to newest, and trimming
 * takes from the front. isQuiet_ holds the wish to be quiet, even when no output could be quieted.
 */
#include "kit/video/sound/mac_quieter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::video::sound {

namespace {

// 1 to 512 UTF-8 bytes without a control character (C0, DEL or C1).
bool isCleanIdentifier(std::string_view text) {
    if (text.empty() || text.size() > QuietedOutput::maximumOutputBytes || !protocol::isValidUTF8(text)) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
        // refusing all non-ASCII text.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
        // C1 controls are U+0080...U+009F, encoded as C2 80...C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            // In valid UTF-8 the byte C2 can only lead a two-byte sequence: C2 85 is refused, C2
            // A0 passes.
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                return false;
            }
        }
    }
    return true;
}

double systemSeconds() {
    using namespace std::chrono;
    // Wall time, since the stamp may be compared after a restart, when a steady clock can count
    // from another start.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// These words go into the stored JSON and are read back by quietMethodFromRaw, so the two must
// change together.
std::string_view name(QuietedOutput::Method method) {
    switch (method) {
        case QuietedOutput::Method::mute:
            return "mute";
        case QuietedOutput::Method::volume:
            return "volume";
        case QuietedOutput::Method::move:
            return "move";
    }
    return "mute";
}

std::optional<QuietedOutput::Method> quietMethodFromRaw(std::string_view raw) {
    if (raw == "mute") {
        return QuietedOutput::Method::mute;
    }
    if (raw == "volume") {
        return QuietedOutput::Method::volume;
    }
    if (raw == "move") {
        return QuietedOutput::Method::move;
    }
    return std::nullopt;
}

std::string_view name(MacQuieter::Outcome outcome) {
    switch (outcome) {
        case MacQuieter::Outcome::quieted:
            return "quieted";
        case MacQuieter::Outcome::alreadyQuiet:
            return "alreadyQuiet";
        case MacQuieter::Outcome::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

// Each method allows just the fields it needs, so a record with leftovers of another method is
// refused. fromJSON does not check ranges; the constructor applies these rules on loading, so a
// stored volume of 1.5 parses but is then dropped.
bool QuietedOutput::isValid() const {
    if (!isCleanIdentifier(output)) {
        return false;
    }
    switch (method) {
        case Method::mute:
            return !volume && streams.empty();
        case Method::volume:
            return volume && std::isfinite(*volume) && *volume > 0 && *volume <= 1 && streams.empty();
        case Method::move:
            return !volume && streams.size() <= maximumStreams &&
                   std::all_of(streams.begin(), streams.end(),
                               [](const std::string& s) { return isCleanIdentifier(s); });
    }
    return false;
}

std::string QuietedOutput::json() const {
    nlohmann::json object{{"output", output}, {"method", std::string(name(method))}};
    if (volume) {
        object["volume"] = *volume;
    }
    if (mutedAt) {
        object["mutedAt"] = *mutedAt;
    }
    if (method == Method::move) {
        object["streams"] = streams;
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<QuietedOutput> QuietedOutput::fromJSON(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value. Null optional fields
    // count as absent, a wrong type rejects the whole record, and unknown keys are ignored.
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    auto output = object.find("output");
    auto method = object.find("method");
    if (output == object.end() || !output->is_string() || method == object.end() || !method->is_string()) {
        return std::nullopt;
    }
    auto parsedMethod = quietMethodFromRaw(method->get<std::string>());
    if (!parsedMethod) {
        return std::nullopt;
    }
    QuietedOutput entry;
    entry.output = output->get<std::string>();
    entry.method = *parsedMethod;
    if (auto volume = object.find("volume"); volume != object.end() && !volume->is_null()) {
        if (!volume->is_number()) {
            return std::nullopt;
        }
        entry.volume = volume->get<float>();
    }
    if (auto mutedAt = object.find("mutedAt"); mutedAt != object.end() && !mutedAt->is_null()) {
        if (!mutedAt->is_number()) {
            return std::nullopt;
        }
        entry.mutedAt = mutedAt->get<double>();
    }
    if (auto streams = object.find("streams"); streams != object.end() && !streams->is_null()) {
        if (!streams->is_array()) {
            return std::nullopt;
        }
        for (const auto& stream : *streams) {
            if (!stream.is_string()) {
                return std::nullopt;
            }
            entry.streams.push_back(stream.get<std::string>());
        }
    }
    return entry;
}

MacQuieter::MacQuieter(SoundOutputControlling& device, QuietMacRecordStoring& store, WallClock wallClock)
    : device_(device),
      store_(store),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemSeconds)) {
    for (auto& entry : store_.load()) {
        if (entry.isValid()) {
            record_.push_back(std::move(entry));
        }
    }
    if (record_.size() > maximumRecords) {
        record_.erase(record_.begin(), record_.end() - maximumRecords);
    }
}

bool MacQuieter::remember(QuietedOutput entry) {
    // Works on a copy, so a failed save leaves record_ as it was.
    auto updated = record_;
    entry.mutedAt = wallClock_();
    updated.push_back(std::move(entry));
    if (updated.size() > maximumRecords) {
        updated.erase(updated.begin(), updated.end() - maximumRecords);
    }
    // Without a stored record a crash could leave the output quiet for good: no record, no change.
    try {
        store_.save(updated);
    } catch (const std::exception&) {
        return false;
    }
    record_ = std::move(updated);
    return true;
}

void MacQuieter::store() {
    // The records in memory stay right; a later save writes them again.
    try {
        store_.save(record_);
    } catch (const std::exception&) {
    }
}

void MacQuieter::forget(const std::string& output) {
    std::erase_if(record_, [&](const QuietedOutput& entry) { return entry.output == output; });
    store();
}

MacQuieter::Outcome MacQuieter::quiet() {
    // Set before anything can fail, so a later defaultOutputChanged tries again on the new output.
    isQuiet_ = true;
    auto output = device_.defaultOutputID();
    if (!output) {
        return Outcome::unavailable;
    }
    // An output with a record is not touched again: a second record would hold the already quieted
    // state, such as volume 0, instead of the one to put back.
    if (std::any_of(record_.begin(), record_.end(),
                    [&](const QuietedOutput& e) { return e.output == *output; })) {
        return Outcome::quieted;
    }
    const auto muted = device_.isMuted(*output);
    // No record is made for an output that was muted beforehand, so restore leaves it muted.
    if (muted && *muted) {
        return Outcome::alreadyQuiet;
    }
    if (auto streams = device_.movableStreams(*output)) {
        if (!remember({*output, QuietedOutput::Method::move, std::nullopt, std::nullopt, *streams})) {
            return Outcome::unavailable;
        }
        if (device_.moveAway(*streams, *output)) {
            return Outcome::quieted;
        }
        forget(*output);
        return Outcome::unavailable;
    }
    // A value here can only be false, so the mute state is readable; without one, volume is the
    // last resort.
    if (muted) {
        if (!remember({*output, QuietedOutput::Method::mute, std::nullopt, std::nullopt, {}})) {
            return Outcome::unavailable;
        }
        if (device_.setMuted(true, *output)) {
            return Outcome::quieted;
        }
        forget(*output);
        return Outcome::unavailable;
    }
    auto volume = device_.volume(*output);
    if (!volume) {
        return Outcome::unavailable;
    }
    // The negated comparison also catches NaN, which would make a record that stillQuieted never
    // puts back.
    if (!(*volume > 0)) {
        return Outcome::alreadyQuiet;
    }
    if (!remember({*output, QuietedOutput::Method::volume, *volume, std::nullopt, {}})) {
        return Outcome::unavailable;
    }
    if (device_.setVolume(0, *output)) {
        return Outcome::quieted;
    }
    forget(*output);
    return Outcome::unavailable;
}

// Tries to undo one entry and returns true while its record must stay, because the device gave no
// answer or refused the change. False means the output was put back or no longer is as quiet left
// it.
bool MacQuieter::stillQuieted(const QuietedOutput& entry) {
    switch (entry.method) {
        case QuietedOutput::Method::mute: {
            auto muted = device_.isMuted(entry.output);
            if (!muted) {
                return true;
            }
            if (!*muted) {
                return false;
            }
            return !device_.setMuted(false, entry.output);
        }
        case QuietedOutput::Method::volume: {
            auto volume = device_.volume(entry.output);
            if (!volume) {
                return true;
            }
            // Only an exact zero is undone. With 0.4 recorded, a reading of 0 is set to 0.4, while
            // a reading of 0.2 counts as a newer setting: it is left alone and the record goes.
            if (*volume == 0 && entry.volume && std::isfinite(*entry.volume) && *entry.volume > 0) {
                return !device_.setVolume(std::min(*entry.volume, 1.0f), entry.output);
            }
            return false;
        }
        case QuietedOutput::Method::move: {
            auto away = device_.streamsAway(entry.streams, entry.output);
            if (!away) {
                return true;
            }
            if (away->empty()) {
                return false;
            }
            return !device_.moveBack(*away, entry.output);
        }
    }
    return true;
}

void MacQuieter::putBack(const std::optional<std::string>& spared) {
    std::vector<QuietedOutput> remaining;
    for (const auto& entry : record_) {
        if ((spared && entry.output == *spared) || stillQuieted(entry)) {
            remaining.push_back(entry);
        }
    }
    // Saving is skipped when nothing changed, so an output that stays unreachable does not cause a
    // write at each call.
    if (remaining != record_) {
        record_ = std::move(remaining);
        store();
    }
}

void MacQuieter::restore() {
    isQuiet_ = false;
    putBack(std::nullopt);
}

std::optional<MacQuieter::Outcome> MacQuieter::defaultOutputChanged() {
    auto output = device_.defaultOutputID();
    if (isQuiet_) {
        // The new default is spared so that quiet finds its record and leaves it as it is;
        // otherwise it could sound briefly between being put back and quieted again.
        putBack(output);
        return quiet();
    }
    // Another try for outputs that did not answer earlier and may be back now.
    putBack(std::nullopt);
    return std::nullopt;
}

void MacQuieter::recover() {
    if (isQuiet_) {
        return;
    }
    const double now = wallClock_();
    std::vector<QuietedOutput> kept;
    for (const auto& entry : record_) {
        // An entry without a stamp counts as too old, and futureSlack tolerates a clock that was
        // set back a little since.
        const bool recent = entry.mutedAt && std::isfinite(*entry.mutedAt) &&
                            *entry.mutedAt <= now + futureSlack && now - *entry.mutedAt <= oldestRecovered;
        // An output that does not answer now (unplugged) keeps its record until it is back or too old,
        // so that it is not left quiet when it returns.
        if (recent) {
            kept.push_back(entry);
        }
    }
    if (kept != record_) {
        record_ = std::move(kept);
        store();
    }
    putBack(std::nullopt);
}

}  // namespace velmor::video::sound
