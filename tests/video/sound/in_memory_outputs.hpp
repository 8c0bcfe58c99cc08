/*
 * Implements the output-controlling interface over a caller-owned table, so tests set up hardware
 * behaviour by flipping fields and read the result from the same table. A call looks its output up
 * by id and returns nullopt or false when the output is absent or lacks the ability asked for. The
 * mute, volume and move-away changes share one order: count the call, check, run the hook, then
 * write. Moving streams back has no hook.
 */
#pragma once
// An in-memory set of sound outputs for the quieter's tests. Its state can live in memory shared with
// a forked child, so that a child that dies mid-way leaves the outputs as a real crash would.

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/sound/mac_quieter.hpp"

namespace velmor::video::sound::test {

// Holds plain values and a fixed char array, with no pointers or heap strings, so the bytes mean
// the same to both processes when the table is shared.
struct OutputState {
    char id[32] = {};
    bool exists = true;
    bool muteReadable = true;
    bool muteSettable = true;
    bool muted = false;
    bool hasVolume = true;
    bool volumeSettable = true;
    float volume = 0.5f;
    bool movesStreams = false;
    int streamsPlaying = 0;  // streams 1...n play to this output
    int streamsAway = 0;     // streams 1...n are in the silent place
};

struct OutputTable {
    // A slot whose id is still empty is never found, so a test must name each output it uses.
    OutputState outputs[4];
    int defaultIndex = 0;
    // The counters include refused calls, so a zero shows that nothing was even attempted.
    int setMutedCalls = 0;
    int setVolumeCalls = 0;
    int moveCalls = 0;
};

class InMemoryOutputs : public SoundOutputControlling {
public:
    explicit InMemoryOutputs(OutputTable& table) : table_(table) {}

    static void name(OutputTable& table, int index, const char* id) {
        // Copies at most 31 bytes. The array starts zeroed, so its last byte stays the terminator
        // and a longer id is cut.
        std::strncpy(table.outputs[index].id, id, sizeof table.outputs[index].id - 1);
    }

    // Called just before a change takes effect; a test may end the process there.
    std::function<void()> beforeChange;

    std::optional<std::string> defaultOutputID() override {
        // A negative index means there is no default output; otherwise it must be 0 to 3.
        if (table_.defaultIndex < 0) {
            return std::nullopt;
        }
        return std::string(table_.outputs[table_.defaultIndex].id);
    }
    std::optional<bool> isMuted(const std::string& output) override {
        auto* o = find(output);
        // A mute that can be read but not set also answers nullopt, which tells the caller to use
        // another method.
        if (!o || !o->muteReadable || !o->muteSettable) {
            return std::nullopt;
        }
        return o->muted;
    }
    bool setMuted(bool muted, const std::string& output) override {
        ++table_.setMutedCalls;
        auto* o = find(output);
        if (!o || !o->muteSettable) {
            return false;
        }
        if (beforeChange) {
            beforeChange();
        }
        o->muted = muted;
        return true;
    }
    std::optional<float> volume(const std::string& output) override {
        auto* o = find(output);
        if (!o || !o->hasVolume) {
            return std::nullopt;
        }
        return o->volume;
    }
    bool setVolume(float volume, const std::string& output) override {
        ++table_.setVolumeCalls;
        auto* o = find(output);
        if (!o || !o->hasVolume || !o->volumeSettable) {
            return false;
        }
        if (beforeChange) {
            beforeChange();
        }
        o->volume = volume;
        return true;
    }
    std::optional<std::vector<std::string>> movableStreams(const std::string& output) override {
        auto* o = find(output);
        if (!o || !o->movesStreams) {
            return std::nullopt;
        }
        return streams(o->streamsPlaying);
    }
    bool moveAway(const std::vector<std::string>& moved, const std::string& output) override {
        ++table_.moveCalls;
        auto* o = find(output);
        if (!o || !o->movesStreams) {
            return false;
        }
        if (beforeChange) {
            beforeChange();
        }
        // Streams are only counted: moving {"1", "2"} sets the away count to 2 and leaves none
        // playing.
        o->streamsAway = static_cast<int>(moved.size());
        o->streamsPlaying = 0;
        return true;
    }
    std::optional<std::vector<std::string>> streamsAway(const std::vector<std::string>& asked,
                                                        const std::string& output) override {
        auto* o = find(output);
        if (!o || !o->movesStreams) {
            return std::nullopt;
        }
        std::vector<std::string> away;
        for (const auto& s : asked) {
            // Stream names must be decimal numbers, since stoi throws on others. With one stream
            // away, asking for {"1", "2"} returns {"1"}.
            if (std::stoi(s) <= o->streamsAway) {
                away.push_back(s);
            }
        }
        return away;
    }
    bool moveBack(const std::vector<std::string>& moved, const std::string& output) override {
        ++table_.moveCalls;
        auto* o = find(output);
        if (!o) {
            return false;
        }
        o->streamsPlaying += static_cast<int>(moved.size());
        o->streamsAway -= static_cast<int>(moved.size());
        return true;
    }

private:
    static std::vector<std::string> streams(int count) {
        std::vector<std::string> list;
        for (int i = 1; i <= count; ++i) {
            list.push_back(std::to_string(i));
        }
        return list;
    }
    OutputState* find(const std::string& id) {
        for (auto& o : table_.outputs) {
            // Clearing exists hides an output like an unplugged one but keeps its state for when
            // it returns.
            if (o.exists && o.id[0] != '\0' && id == o.id) {
                return &o;
            }
        }
        return nullptr;
    }

    OutputTable& table_;
};

}  // namespace velmor::video::sound::test
