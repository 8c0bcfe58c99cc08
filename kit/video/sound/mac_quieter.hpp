#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::video::sound {

// One output changed to keep the desktop quiet, recorded before the change so that a later run can
// put it back after a crash.
struct QuietedOutput {
    // mute: the output was muted; volume: its volume was set to 0; move: its playing streams were
    // moved to a private silent place (where muting would also silence the captured sound).
    enum class Method : std::uint8_t { mute, volume, move };

    static constexpr std::size_t maximumOutputBytes = 512;
    static constexpr std::size_t maximumStreams = 256;

    std::string output;
    Method method = Method::mute;
    std::optional<float> volume;       // only with volume: the volume before it was set to 0
    std::optional<double> mutedAt;     // Unix seconds of the change
    std::vector<std::string> streams;  // only with move: the streams moved away

    bool isValid() const;
    bool operator==(const QuietedOutput&) const = default;

    // JSON object text: "output", "method", then "volume", "mutedAt" and "streams" when present.
    std::string json() const;
    static std::optional<QuietedOutput> fromJSON(std::string_view text);
};

std::string_view name(QuietedOutput::Method method);
std::optional<QuietedOutput::Method> quietMethodFromRaw(std::string_view raw);

// The output device operations the quieter needs; outputs are named by their stable identifier.
class SoundOutputControlling {
  public:
    virtual ~SoundOutputControlling() = default;

    virtual std::optional<std::string> defaultOutputID() = 0;
    // Nothing when mute cannot be read or set.
    virtual std::optional<bool> isMuted(const std::string& output) = 0;
    virtual bool setMuted(bool muted, const std::string& output) = 0;
    // The volume 0...1, or nothing.
    virtual std::optional<float> volume(const std::string& output) = 0;
    virtual bool setVolume(float volume, const std::string& output) = 0;

    // Where the platform can move streams instead of muting: the streams now playing to the output
    // (possibly none); nothing when streams cannot be moved, and the output is muted instead.
    virtual std::optional<std::vector<std::string>> movableStreams(const std::string& output) {
        (void)output;
        return std::nullopt;
    }
    // Moves the output's streams (and those that start later) to the silent place.
    virtual bool moveAway(const std::vector<std::string>& streams, const std::string& output) {
        (void)streams;
        (void)output;
        return false;
    }
    // The streams to bring back to the output: those recorded (or moved there later) that are still in
    // the silent place, not those the user has since moved elsewhere; nothing when that cannot be read.
    virtual std::optional<std::vector<std::string>> streamsAway(const std::vector<std::string>& streams,
                                                                const std::string& output) {
        (void)streams;
        (void)output;
        return std::nullopt;
    }
    virtual bool moveBack(const std::vector<std::string>& streams, const std::string& output) {
        (void)streams;
        (void)output;
        return false;
    }
};

// Where the quiet records live between runs.
class QuietMacRecordStoring {
  public:
    virtual ~QuietMacRecordStoring() = default;
    virtual std::vector<QuietedOutput> load() = 0;
    virtual void save(const std::vector<QuietedOutput>& records) = 0;
};

// Keeps the desktop's default output quiet while a device plays its sound, and puts it back; the
// user's own change always wins. Not thread-safe: its owner calls it from one serial queue.
class MacQuieter {
  public:
    enum class Outcome : std::uint8_t { quieted, alreadyQuiet, unavailable };

    static constexpr double oldestRecovered = 43'200;  // seconds
    static constexpr double futureSlack = 60;          // seconds
    static constexpr std::size_t maximumRecords = 8;

    using WallClock = std::function<double()>;  // Unix seconds

    // Loads the stored records (invalid ones dropped, the newest 8 kept); touches no output.
    MacQuieter(SoundOutputControlling& device, QuietMacRecordStoring& store, WallClock wallClock = {});

    void recover();
    Outcome quiet();
    void restore();
    std::optional<Outcome> defaultOutputChanged();

    bool isQuiet() const { return isQuiet_; }
    const std::vector<QuietedOutput>& quieted() const { return record_; }

  private:
    bool remember(QuietedOutput entry);
    void store();
    void forget(const std::string& output);
    void putBack(const std::optional<std::string>& spared);
    bool stillQuieted(const QuietedOutput& entry);  // false when put back or changed by the user

    SoundOutputControlling& device_;
    QuietMacRecordStoring& store_;
    WallClock wallClock_;
    std::vector<QuietedOutput> record_;
    bool isQuiet_ = false;
};

std::string_view name(MacQuieter::Outcome outcome);

// Records kept in memory, for tests and for hosts that keep no file.
class InMemoryQuietRecords : public QuietMacRecordStoring {
  public:
    std::vector<QuietedOutput> load() override { return records; }
    void save(const std::vector<QuietedOutput>& saved) override {
        records = saved;
        saves += 1;
    }

    std::vector<QuietedOutput> records;
    int saves = 0;
};

}  // namespace velmor::video::sound
