/*
 * Silences an output by moving the desktop's streams from its sink to a private quiet sink, and
 * later moves them home. `movableStreams` makes sure the quiet sink exists and lists the streams,
 * `moveAway` records a diversion and moves them, and `streamsAway` and `moveBack` find and return
 * them. While a diversion stands, `streamAdded` sends new streams of that output after the others.
 * `diversions_` is shared between callers and the event thread under `mutex_`, which is released
 * before each server round trip so that neither side waits on the server through it.
 */
#include "apps/host/sound/pulse_sound_outputs.hpp"

#include <algorithm>
#include <charconv>

#include "kit/support/log.hpp"

namespace velmor::hostsound {

namespace {

const support::Logger& outputsLog() {
    // Allocated once and not destroyed, so logging still works while other static objects are torn
    // down at exit.
    static const support::Logger& logger = *new support::Logger("com.dalvon.velmor.host", "connections");
    return logger;
}

// Accepts only a whole decimal number that fits 32 bits: "12" gives 12, while "12x", "-1",
// "4294967296" and an empty text give nothing.
std::optional<std::uint32_t> streamIndex(const std::string& text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Can be called repeatedly: an existing quiet sink is reused and its owner module returned, so a
// second one is loaded only if the first lookup finds none.
std::optional<std::uint32_t> PulseQuietSink::ensure(PulseConnection& connection) {
    if (auto sink = connection.sink(name)) {
        return sink->ownerModule;
    }
    auto module = connection.loadModule(PulseQuietSink::module, arguments);
    if (!module) {
        // Another client may have made it meanwhile; or the server has gone (a log-out), which the connection
        // says itself.
        const auto sinks = connection.sinks();
        if (!sinks) {
            return std::nullopt;
        }
        for (const auto& sink : *sinks) {
            if (sink.name == name) return sink.ownerModule;
        }
        outputsLog().error("sound: the private quiet output cannot be made; this computer's sound is not kept quiet");
        return std::nullopt;
    }
    return module;
}

// True also when no quiet sink exists, since there is nothing to unload; false when the sinks
// can't be listed.
bool PulseQuietSink::unload(PulseConnection& connection) {
    auto sinks = connection.sinks();
    if (!sinks) {
        return false;
    }
    bool ok = true;
    for (const auto& sink : *sinks) {
        if (sink.name == name) {
            // The unload stands left of `&&` so that it still runs for further sinks of this name
            // after one has failed.
            ok = connection.unloadModule(sink.ownerModule) && ok;
        }
    }
    return ok;
}

std::shared_ptr<PulseSoundOutputs> PulseSoundOutputs::make(std::shared_ptr<PulseConnection> connection) {
    auto outputs = std::make_shared<PulseSoundOutputs>(std::move(connection));
    // Separate from the constructor because `weak_from_this` yields an empty pointer until a
    // shared pointer owns the object.
    outputs->start();
    return outputs;
}

PulseSoundOutputs::PulseSoundOutputs(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseSoundOutputs::~PulseSoundOutputs() { connection_->unlisten(listener_); }

void PulseSoundOutputs::start() {
    std::weak_ptr<PulseSoundOutputs> weak = weak_from_this();
    listener_ = connection_->listen([weak](const PulseEvent& event) {
        if (event.facility == PulseEvent::Facility::sinkInput && event.kind == PulseEvent::Kind::added) {
            if (auto self = weak.lock()) {
                self->streamAdded(event.index);
            }
        }
    });
}

bool PulseSoundOutputs::isDiverting() const {
    std::lock_guard guard(mutex_);
    return !diversions_.empty();
}

std::optional<std::string> PulseSoundOutputs::defaultOutputID() { return connection_->defaultSinkName(); }

// Muted here means that a diversion stands for the output. The quiet sink itself and a sink the
// server doesn't return have no answer rather than false.
std::optional<bool> PulseSoundOutputs::isMuted(const std::string& output) {
    if (output == PulseQuietSink::name || !connection_->sink(output)) {
        return std::nullopt;
    }
    std::lock_guard guard(mutex_);
    return diversions_.contains(output);
}

// Refuses without asking the server, as do the volume calls below: sound is silenced here by
// moving streams, not by changing the sink's own settings.
bool PulseSoundOutputs::setMuted(bool, const std::string&) { return false; }

std::optional<float> PulseSoundOutputs::volume(const std::string&) { return std::nullopt; }

bool PulseSoundOutputs::setVolume(float, const std::string&) { return false; }

std::optional<std::vector<std::string>> PulseSoundOutputs::movableStreams(const std::string& output) {
    if (output == PulseQuietSink::name) {
        return std::nullopt;
    }
    auto sink = connection_->sink(output);
    if (!sink) {
        return std::nullopt;
    }
    // The quiet sink must exist before the caller goes on, because `moveAway` doesn't create it
    // and fails without it.
    if (!PulseQuietSink::ensure(*connection_)) {
        return std::nullopt;
    }
    auto inputs = connection_->sinkInputs();
    if (!inputs) {
        return std::nullopt;
    }
    std::vector<std::string> streams;
    for (const auto& input : *inputs) {
        // Corked streams are listed too, since they could resume on this output later. An empty
        // list means nothing to move, unlike no value, which means the listing failed.
        if (input.sink == sink->index && !connection_->isOurs(input)) {
            streams.push_back(std::to_string(input.index));
        }
    }
    return streams;
}

// Goes on after a failed move and records in `moved` only those that succeeded, so a caller can
// undo exactly these. With streams 4, 7 and 9 where 7 has just ended, `moved` gets 4 and 9 and the
// result is still true.
bool PulseSoundOutputs::moveAll(const std::vector<std::uint32_t>& streams, const std::string& sink,
                                std::vector<std::uint32_t>* moved) {
    bool ok = true;
    for (const auto index : streams) {
        outputsLog().debug("sound: moving stream {} to {}", index, sink);
        if (connection_->moveSinkInput(index, sink)) {
            if (moved != nullptr) {
                moved->push_back(index);
            }
            continue;
        }
        // A stream that ended meanwhile needs no move.
        if (connection_->sinkInput(index)) {
            ok = false;
        }
    }
    return ok;
}

bool PulseSoundOutputs::moveAway(const std::vector<std::string>& streams, const std::string& output) {
    auto sink = connection_->sink(output);
    if (!sink || !connection_->sink(PulseQuietSink::name)) {
        return false;
    }
    std::vector<std::uint32_t> listed;
    for (const auto& text : streams) {
        if (auto index = streamIndex(text)) {
            listed.push_back(*index);
        }
    }
    {
        // Followed from now on, so that a stream starting during the moves is caught by the event handler.
        std::lock_guard guard(mutex_);
        // Creates the entry or extends the one already there, so a repeated call for the same
        // output keeps the streams recorded earlier.
        auto& diversion = diversions_[output];
        diversion.sinkIndex = sink->index;
        diversion.streams.insert(listed.begin(), listed.end());
    }
    std::vector<std::uint32_t> moved;
    bool ok = moveAll(listed, PulseQuietSink::name, &moved);
    // Streams that started between the listing and the diversion.
    if (ok) {
        if (auto inputs = connection_->sinkInputs()) {
            std::vector<std::uint32_t> late;
            for (const auto& input : *inputs) {
                if (input.sink == sink->index && !connection_->isOurs(input)) {
                    late.push_back(input.index);
                }
            }
            {
                std::lock_guard guard(mutex_);
                diversions_[output].streams.insert(late.begin(), late.end());
            }
            moveAll(late, PulseQuietSink::name, &moved);
        }
    }
    if (!ok) {
        {
            std::lock_guard guard(mutex_);
            // Erased before the streams go back; otherwise `streamAdded` would keep diverting new
            // streams of this output during the undo.
            diversions_.erase(output);
        }
        moveAll(moved, output, nullptr);
        outputsLog().warning("sound: the desktop's streams could not be moved to the private quiet output");
        return false;
    }
    return true;
}

void PulseSoundOutputs::streamAdded(std::uint32_t index) {
    std::map<std::string, Diversion> diversions;
    {
        std::lock_guard guard(mutex_);
        if (diversions_.empty()) {
            return;
        }
        // Works on a copy so that the lookups and moves below run without the mutex. The copy can
        // go stale, which is why the live map is checked again before and after the move.
        diversions = diversions_;
    }
    auto input = connection_->sinkInput(index);
    if (!input || connection_->isOurs(*input)) {
        return;
    }
    outputsLog().debug("sound: stream {} started on sink {}", index, input->sink);
    for (const auto& [output, diversion] : diversions) {
        if (input->sink != diversion.sinkIndex) {
            continue;
        }
        {
            std::lock_guard guard(mutex_);
            auto found = diversions_.find(output);
            if (found == diversions_.end()) {
                return;  // put back meanwhile
            }
            // Recorded before the move, so a `moveBack` that takes the diversion from here on also
            // learns of this stream.
            found->second.streams.insert(index);
        }
        connection_->moveSinkInput(index, PulseQuietSink::name);
        // `moveBack` may have erased the diversion and read the quiet sink's streams before this
        // move arrived there. Without this second check the stream would stay on the quiet sink
        // with no diversion naming it.
        bool stillDiverted = false;
        {
            std::lock_guard guard(mutex_);
            stillDiverted = diversions_.contains(output);
        }
        if (!stillDiverted) {
            // Put back while this one moved: it goes home too.
            connection_->moveSinkInput(index, output);
        }
        // A stream plays to one sink, so the first diversion that matches settles it.
        return;
    }
}

// Lists the streams on the quiet sink that should return to this output. No value means the
// server's lists couldn't be read, and the diversion is then kept.
std::optional<std::vector<std::string>> PulseSoundOutputs::streamsAway(const std::vector<std::string>& streams,
                                                                       const std::string& output) {
    auto sinks = connection_->sinks();
    if (!sinks) {
        return std::nullopt;
    }
    auto quiet = std::find_if(sinks->begin(), sinks->end(), [](const PulseSink& s) { return s.name == PulseQuietSink::name; });
    if (quiet == sinks->end()) {
        // The server already sent them home with the quiet sink.
        std::lock_guard guard(mutex_);
        diversions_.erase(output);
        return std::vector<std::string>{};
    }
    auto inputs = connection_->sinkInputs();
    if (!inputs) {
        return std::nullopt;
    }
    // `mine` joins the caller's list with the streams recorded for this output; `others` holds
    // those recorded for different outputs.
    std::set<std::uint32_t> mine;
    std::set<std::uint32_t> others;
    for (const auto& text : streams) {
        if (auto index = streamIndex(text)) {
            mine.insert(*index);
        }
    }
    {
        std::lock_guard guard(mutex_);
        for (const auto& [name, diversion] : diversions_) {
            (name == output ? mine : others).insert(diversion.streams.begin(), diversion.streams.end());
        }
    }
    std::vector<std::string> away;
    outputsLog().debug("sound: {} streams of {} may be away", mine.size(), output);
    for (const auto& input : *inputs) {
        if (input.sink != quiet->index || connection_->isOurs(input)) {
            continue;
        }
        // Streams of no diversion of this process were left by an earlier run: they go home too.
        if (mine.contains(input.index) || !others.contains(input.index)) {
            away.push_back(std::to_string(input.index));
        }
    }
    if (away.empty()) {
        // Nothing to bring back: the quieter drops the record without a move, so the diversion ends here.
        std::lock_guard guard(mutex_);
        diversions_.erase(output);
    }
    return away;
}

bool PulseSoundOutputs::moveBack(const std::vector<std::string>& streams, const std::string& output) {
    std::set<std::uint32_t> followed;
    {
        std::lock_guard guard(mutex_);
        if (auto found = diversions_.find(output); found != diversions_.end()) {
            // Taking the diversion out first stops `streamAdded` from diverting more streams to
            // the quiet sink while these go home.
            followed = std::move(found->second.streams);
            diversions_.erase(found);
        }
    }
    std::vector<std::uint32_t> listed;
    for (const auto& text : streams) {
        if (auto index = streamIndex(text)) {
            listed.push_back(*index);
            // What stays in `followed` are streams the caller doesn't know of: a list of 4 and 7
            // against a record of 4, 7 and 12 leaves 12.
            followed.erase(*index);
        }
    }
    // An output that went away meanwhile: its streams go to the current default rather than stay unheard.
    const std::string target = connection_->sink(output) ? output : std::string("@DEFAULT_SINK@");
    bool ok = moveAll(listed, target, nullptr);
    // Streams followed there while the list was read.
    if (!followed.empty()) {
        auto quiet = connection_->sink(PulseQuietSink::name);
        auto inputs = connection_->sinkInputs();
        if (quiet && inputs) {
            std::vector<std::uint32_t> late;
            for (const auto& input : *inputs) {
                // Only streams still on the quiet sink are moved, so one that has since ended or
                // been moved to another sink is left alone.
                if (input.sink == quiet->index && followed.contains(input.index)) {
                    late.push_back(input.index);
                }
            }
            // `moveAll` comes first so that these streams are moved even when a listed one has
            // failed.
            ok = moveAll(late, target, nullptr) && ok;
        }
    }
    return ok;
}

}  // namespace velmor::hostsound
