/*
 * Builds and measures sound at a fixed rate of 48,000 frames per second, with the left sample of
 * frame i at index 2 * i and the right one just after it. The functions keep no state, so a tone
 * made here can go through the code under test and then be measured for pitch and level.
 */
#pragma once
// Test signals: a sine tone and measurements of frequency and level on interleaved stereo samples.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace velmor::video::sound::test {

// The start frame only shifts the phase: 480 frames from 0 and then 480 from 480 join into one
// unbroken wave.
inline std::vector<float> stereoTone(double frequency, double amplitude, std::size_t frames, std::size_t startFrame = 0) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(startFrame + i) / 48'000.0;
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    return samples;
}

inline double rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Frequency of the left channel from its rising zero crossings, interpolated between samples.
inline double dominantFrequency(std::span<const float> samples) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size() / 2; ++i) {
        const float a = samples[2 * (i - 1)];
        const float b = samples[2 * i];
        if (a < 0 && b >= 0) {
            // With a = -0.25 and b = 0.75 the crossing lies 0.25 of a frame after i - 1. The signs
            // tested above keep a - b below zero.
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0) {
                first = at;
            } else {
                ++crossings;
            }
            last = at;
        }
    }
    if (crossings == 0) {
        return 0;
    }
    return crossings * 48'000.0 / (last - first);
}

}  // namespace velmor::video::sound::test
