#pragma once

// The detector and the trigger state machine alone, run over a sound file as
// the program runs them over captured packets: blocks of a fixed length, each
// analysed at the moment its last sample has arrived, the machine updated with
// whole milliseconds since the previous block, and the machine configured as
// the program configures it (minimum duration 0, threshold 0.5, the cooldown).
// Time is the sound's own, so a run takes no wall-clock time.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "sim/offline/WavFile.h"

namespace tessun::offline {

struct OfflineOptions {
    std::size_t blockFrames = 480; // 10 ms at 48 kHz, the capture's packet
    int minDurationMs = 300;       // detection.minDurationMs
    int cooldownMs = 300;          // detection.cooldownMs
    std::size_t fftSize = 2048;    // detection.fftSize
};

struct OfflineResult {
    std::vector<double> tapTimesMs; // end of the block that fired, from the sound's start
    double firstDetectedMs = -1.0;  // first block reported as detected; -1: none
    std::size_t votingBlocks = 0;   // blocks with a confidence of 0.6 or more
    float maxConfidence = 0.0f;
    double peakBlockDb = -60.0; // loudest block's mean-square level
};

// Trains a profile the way the simulated driver trains from its microphone:
// every block whose mean square is above the detector's training floor, until
// `target` blocks were taken. Writes the training-data file; false when the
// detector could not build a profile.
bool trainProfile(const MonoSound& sound, std::size_t target, const OfflineOptions& options,
                  const std::filesystem::path& profileFile);

// Installs a console logger that writes errors only, for a program that runs
// the detection offline: the detector's and the state machine's INFO lines
// ("Loaded training data from: ...", "Tap fired after ...") would mix into its
// own output.
void logErrorsOnly();

// A fresh detector with the profile file loaded, run over the whole sound.
// `trained` is false when the profile could not be loaded.
OfflineResult runOffline(const MonoSound& sound, const std::filesystem::path& profileFile,
                         const OfflineOptions& options, bool* trained = nullptr);

} // namespace tessun::offline
