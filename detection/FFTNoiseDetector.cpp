/*
 * Scores each audio block against a trained noise profile and reports a detection only once
 * several checks agree over time. A profile comes either from training, through startTraining,
 * addTrainingSample and finishTraining, or from loadTrainingData; saveTrainingData writes it out.
 * analyze combines an energy score, the stability of the last ten energies and a spectral match
 * into one confidence. Twelve per-block votes on that confidence, gated by a spike window, feed
 * checkDetectionDuration, which demands a clock-time hold. Every public method locks mutex_, and
 * the private helpers run only under that lock.
 */
#include "detection/FFTNoiseDetector.h"

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "detection/TrainingDataFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace tessun::detection {

namespace {

// Block energy in dB, that is 10·log10 of the mean square, above which the spike window opens; -10
// dB is a mean square of 0.1.
constexpr float kSpikeThresholdDb = -10.0f;
constexpr std::int64_t kSpikeWindowMs = 500;
// A block votes yes at confidence 0.6 or more. Starting a detection needs 4 yes votes among the
// last 12 plus an open spike window; sustaining one needs only 2.
constexpr float kVoteConfidence = 0.6f;
constexpr int kVotesToStart = 4;
constexpr int kVotesToSustain = 2;
// Training blocks at or below this mean square are rejected, and finishTraining needs at least
// kMinTrainingSamples accepted blocks.
constexpr float kMinTrainingEnergy = 1e-5f;
constexpr std::size_t kMinTrainingSamples = 5;

// Scales to unit length, so {3, 4} becomes {0.6, 0.8}. A vector of near-zero length is left as it
// is instead of being divided by zero.
void normalizeL2(std::vector<float>& values) {
    float sumSquares = 0.0f;
    for (float v : values) {
        sumSquares += v * v;
    }
    const float norm = std::sqrt(sumSquares);
    if (norm > 1e-10f) {
        for (float& v : values) {
            v /= norm;
        }
    }
}

// Population deviation: the squares are divided by n, not n - 1.
float standardDeviation(const std::vector<float>& values, float mean) {
    if (values.empty()) {
        return 0.0f;
    }
    float squares = 0.0f;
    for (float v : values) {
        const float d = v - mean;
        squares += d * d;
    }
    return std::sqrt(squares / static_cast<float>(values.size()));
}

// finishTraining calls this only after checking that at least kMinTrainingSamples entries exist.
float mean(const std::vector<float>& values) {
    float sum = 0.0f;
    for (float v : values) {
        sum += v;
    }
    return sum / static_cast<float>(values.size());
}

// Rejects NaN, infinities and negative magnitudes. An empty spectrum passes, but loadTrainingData
// has already rejected a profile size of 0.
bool isUsableSpectrum(const std::vector<float>& spectrum) {
    return std::all_of(spectrum.begin(), spectrum.end(),
                       [](float v) { return std::isfinite(v) && v >= 0.0f; });
}

} // namespace

// The analyzer is built with the same rate and size; a size that is not a power of two makes it
// throw, so no detector is built. logScratch_ is sized to the block's bin count so that scoresWith
// can write the log spectrum without allocating.
FFTNoiseDetector::FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize, SteadyNow now)
    : sampleRate_(sampleRate), fftSize_(fftSize), analyzer_(createSpectralAnalyzer(sampleRate, fftSize)),
      now_(std::move(now)) {
    energyHistory_.reserve(kEnergyHistorySize);
    voteHistory_.reserve(kVoteHistorySize);
    logScratch_.resize(binCount(fftSize));
    common::logDebug("Created FFT noise detector: ", fftSize_, " point FFT at ", sampleRate_, " Hz");
}

std::chrono::steady_clock::time_point FFTNoiseDetector::now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

void FFTNoiseDetector::setSensitivity(float sensitivity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped to 0..1. Only a trained profile gets a new correlation threshold, e.g. 0.7 gives 0.3
    // + 0.3 · 0.5 = 0.45.
    sensitivity_ = std::min(1.0f, std::max(0.0f, sensitivity));
    if (trained_) {
        profile_.correlationThreshold = 0.3f + (1.0f - sensitivity_) * 0.5f;
    }
}

void FFTNoiseDetector::setMinDetectionDuration(int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative value becomes 0, and then the first positive block already reports detected.
    minDetectionDurationMs_ = std::max(0, milliseconds);
    common::logDebug("Set minimum detection duration to ", minDetectionDurationMs_, " ms");
}

// ---------------------------------------------------------------------------
// Block analysis

DetectionResult FFTNoiseDetector::analyze(const float* samples, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    DetectionResult result;

    // An empty block counts as a negative check and ends any hold, but it neither votes nor enters
    // the energy history.
    if (samples == nullptr || count == 0) {
        checkDetectionDuration(false);
        return result;
    }

    const SpectralResult spectral = analyzer_->analyze(samples, count);
    result.energy = spectral.energy;
    result.flatness = spectral.flatness;
    // Untrained, only energy and flatness are filled in; the histories stay untouched and detected
    // stays false.
    if (!trained_) {
        return result;
    }

    const float energy = spectral.energy;
    // Near-silence is pinned to -60 dB instead of taking log10 of zero.
    const float energyDb = energy > 1e-10f ? 10.0f * std::log10(energy) : -60.0f;
    pushEnergy(energy);

    // A loud onset opens the spike window; further loud blocks neither
    // restart nor extend it.
    const auto current = now();
    if (energyDb > kSpikeThresholdDb && !spikeActive_) {
        spikeActive_ = true;
        spikeStart_ = current;
        common::logDebug("SPIKE detected! Energy: ", energyDb, " dB");
    }
    // The window is measured on the clock, not in blocks: 500 ms from the first loud block.
    const bool windowOpen =
        spikeActive_ &&
        std::chrono::duration_cast<std::chrono::milliseconds>(current - spikeStart_).count() < kSpikeWindowMs;
    // While a detection runs, the spike stays active past its window. Because it is cleared only
    // after the opening check, a new spike can open at the earliest on the following block.
    if (spikeActive_ && !windowOpen && !detecting_) {
        spikeActive_ = false;
        common::logDebug("Spike expired");
    }

    // The history already holds the current block, pushed above.
    const float stability = computeEnergyStability(energyHistory_);
    const float energyScore = computeEnergyScore(energy, profile_.energyThreshold);

    // The analyzer always returns one magnitude per bin, so the block holds at
    // least as many entries as the prepared reference compares.
    const SpectrumScores scores =
        scoresWith(spectral.magnitudes.data(), profileReference_, logScratch_.data());
    // Geometric mean of the correlation and similarity scores.
    result.spectralMatch = std::sqrt(scores.correlation * scores.similarity);

    // The weights sum to 1. For example, energy score 1, stability 0.5 and match 0.4 give 0.35 +
    // 0.175 + 0.12 = 0.645, which votes yes.
    result.confidence = 0.35f * energyScore + 0.35f * stability + 0.3f * result.spectralMatch;

    pushVote(result.confidence >= kVoteConfidence);
    const int votes = countPositiveVotes();
    // Hysteresis: starting needs the open window and 4 votes, while continuing needs only 2 votes
    // and no window.
    const bool positive = detecting_ ? votes >= kVotesToSustain : (windowOpen && votes >= kVotesToStart);

    // detected turns true only after the positive checks have held for minDetectionDurationMs_ of
    // clock time.
    result.detected = checkDetectionDuration(positive);
    return result;
}

// Grows to kEnergyHistorySize entries, then overwrites the oldest; once full, the index always
// points at the oldest entry.
void FFTNoiseDetector::pushEnergy(float energy) {
    if (energyHistory_.size() < kEnergyHistorySize) {
        energyHistory_.push_back(energy);
        return;
    }
    energyHistory_[energyHistoryIndex_] = energy;
    energyHistoryIndex_ = (energyHistoryIndex_ + 1) % kEnergyHistorySize;
}

// The same ring scheme as pushEnergy, holding kVoteHistorySize votes.
void FFTNoiseDetector::pushVote(bool vote) {
    if (voteHistory_.size() < kVoteHistorySize) {
        voteHistory_.push_back(vote);
        return;
    }
    voteHistory_[voteHistoryIndex_] = vote;
    voteHistoryIndex_ = (voteHistoryIndex_ + 1) % kVoteHistorySize;
}

int FFTNoiseDetector::countPositiveVotes() const {
    return static_cast<int>(std::count(voteHistory_.begin(), voteHistory_.end(), true));
}

// The hold starts at the first positive check, and any negative check ends it. With 300 ms and
// blocks every 100 ms, positives at 0, 100, 200 and 300 ms report detected on the fourth block.
bool FFTNoiseDetector::checkDetectionDuration(bool positive) {
    const auto current = now();
    if (positive) {
        if (!detecting_) {
            detectionStart_ = current;
            detecting_ = true;
            common::logDebug("Detection started");
        }
        const std::int64_t elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(current - detectionStart_).count();
        return elapsedMs >= static_cast<std::int64_t>(minDetectionDurationMs_);
    }
    if (detecting_) {
        detecting_ = false;
        common::logDebug("Detection lost");
    }
    return false;
}

void FFTNoiseDetector::prepareProfileReference() {
    const std::size_t blockBins = binCount(fftSize_);
    // Only the bins that both the block and the profile have are compared; a loaded profile longer
    // than the block's bin count is cut to it.
    const std::size_t n = std::min(blockBins, profile_.spectrum.size());
    profileReference_ = makeSpectrumReference(profile_.spectrum.data(), n);
}

// ---------------------------------------------------------------------------
// In-process training

void FFTNoiseDetector::startTraining() {
    std::lock_guard<std::mutex> lock(mutex_);
    // trained_ is left as it is, so an existing profile keeps scoring blocks in analyze during
    // training.
    training_ = true;
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    common::logInfo("Started noise detection training");
}

void FFTNoiseDetector::addTrainingSample(const float* samples, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!training_ || samples == nullptr || count == 0) {
        return;
    }
    SpectralResult spectral = analyzer_->analyze(samples, count);
    // The magnitudes are moved into the list; the local result is not used again.
    if (spectral.energy > kMinTrainingEnergy) {
        common::logDebug("Added training sample: energy=", spectral.energy, ", flatness=", spectral.flatness);
        trainingSpectra_.push_back(std::move(spectral.magnitudes));
        trainingEnergies_.push_back(spectral.energy);
        trainingFlatness_.push_back(spectral.flatness);
    } else {
        common::logDebug("Rejected training sample (no signal): energy=", spectral.energy);
    }
}

bool FFTNoiseDetector::finishTraining() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!training_) {
        return false;
    }
    // Training ends even if the checks below fail. In that case the previous profile stays, and
    // the collected samples remain until the next startTraining.
    training_ = false;

    const std::size_t sampleCount = trainingSpectra_.size();
    if (sampleCount == 0) {
        common::logError("No valid training samples collected");
        return false;
    }
    if (sampleCount < kMinTrainingSamples) {
        common::logError("Not enough training samples: ", sampleCount, " < ", kMinTrainingSamples);
        return false;
    }

    // Each spectrum comes from the same analyzer, so all lengths match; the min only bounds the
    // loop.
    const std::size_t length = trainingSpectra_.front().size();
    std::vector<float> spectrum(length, 0.0f);
    for (const auto& magnitudes : trainingSpectra_) {
        const std::size_t n = std::min(length, magnitudes.size());
        for (std::size_t k = 0; k < n; ++k) {
            spectrum[k] += magnitudes[k];
        }
    }
    const float divisor = static_cast<float>(sampleCount);
    for (float& bin : spectrum) {
        bin /= divisor;
    }
    normalizeL2(spectrum);
    profile_.spectrum = std::move(spectrum);
    prepareProfileReference();

    const float meanEnergy = mean(trainingEnergies_);
    const float sdEnergy = standardDeviation(trainingEnergies_, meanEnergy);
    // The energy threshold is floored at 1e-6.
    profile_.energyThreshold = std::max(1e-6f, meanEnergy);
    // 30 % of the quietest accepted block, e.g. a quietest energy of 0.01 gives 0.003.
    energyMinThreshold_ = 0.3f * *std::min_element(trainingEnergies_.begin(), trainingEnergies_.end());
    // Coefficient of variation. meanEnergy is above kMinTrainingEnergy because every accepted
    // sample is, so the division is by a positive value.
    energyCvThreshold_ = sdEnergy / meanEnergy;
    flatnessThreshold_ = mean(trainingFlatness_);
    // Here sensitivity 0.7 gives 0.4 + 0.3 · 0.3 = 0.49.
    profile_.correlationThreshold = 0.4f + (1.0f - sensitivity_) * 0.3f;

    common::logInfo("  Energy min threshold: ", energyMinThreshold_);
    common::logInfo("  Energy CV threshold: ", energyCvThreshold_);

    profile_.sampleRate = sampleRate_;
    profile_.trainedAt = std::chrono::system_clock::now();
    trained_ = true;

    common::logInfo("Training complete: ", sampleCount, " samples");
    common::logInfo("  Energy threshold: ", profile_.energyThreshold);
    common::logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    common::logInfo("  Flatness threshold: ", flatnessThreshold_);

    // The buffers are emptied only after a profile has been built.
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Training-data file

bool FFTNoiseDetector::loadTrainingData(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);

    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        common::logError("Failed to open file for reading: ", common::pathToUtf8(path));
        return false;
    }

    TrainingHeaderBytes headerBytes{};
    file.read(reinterpret_cast<char*>(headerBytes.data()), static_cast<std::streamsize>(headerBytes.size()));
    const TrainingDataHeader header = decodeTrainingHeader(headerBytes);

    if (header.magic != kTrainingMagic) {
        common::logError("Invalid training data file format (bad magic)");
        return false;
    }
    if (header.version != kTrainingVersion) {
        common::logError("Unsupported training data version: ", header.version);
        return false;
    }
    // Bounds the size before profileSize · 4 bytes are allocated for the spectrum.
    if (header.profileSize == 0 || header.profileSize > kMaxProfileSize) {
        common::logError("Invalid profile size: ", header.profileSize);
        return false;
    }

    // Read into a separate buffer: the live profile changes only once the
    // whole file has been read and checked.
    std::vector<unsigned char> spectrumBytes(static_cast<std::size_t>(header.profileSize) * 4);
    file.read(reinterpret_cast<char*>(spectrumBytes.data()),
              static_cast<std::streamsize>(spectrumBytes.size()));
    if (!file) {
        common::logError("Failed to read training data from: ", common::pathToUtf8(path));
        return false;
    }
    std::vector<float> spectrum;
    decodeSpectrum(spectrumBytes.data(), header.profileSize, spectrum);

    // Thresholds and bins are checked before anything is copied into the live profile.
    if (!std::isfinite(header.energyThreshold) || !std::isfinite(header.correlationThreshold) ||
        !std::isfinite(header.flatnessThreshold) || !isUsableSpectrum(spectrum)) {
        common::logError("Invalid training data values in: ", common::pathToUtf8(path));
        return false;
    }

    const auto trainedAt = fromUnixSeconds(header.timestamp);
    // A default time point with a nonzero stored timestamp is taken as out of range; the file
    // still loads, with that default time.
    if (trainedAt == std::chrono::system_clock::time_point{} && header.timestamp != 0) {
        common::logWarn("Training data timestamp out of range: ", header.timestamp);
    }

    profile_.spectrum = std::move(spectrum);
    profile_.sampleRate = header.sampleRate;
    profile_.energyThreshold = header.energyThreshold;
    profile_.correlationThreshold = header.correlationThreshold;
    profile_.trainedAt = trainedAt;
    flatnessThreshold_ = header.flatnessThreshold;
    // The reference must be rebuilt because the spectrum changed, and its length may differ from
    // the block's bin count.
    prepareProfileReference();
    trained_ = true;

    common::logInfo("Loaded training data from: ", common::pathToUtf8(path));
    common::logInfo("  Sample rate: ", profile_.sampleRate, " Hz");
    common::logInfo("  Profile size: ", profile_.spectrum.size(), " bins");
    common::logInfo("  Energy threshold: ", profile_.energyThreshold);
    common::logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    return true;
}

bool FFTNoiseDetector::saveTrainingData(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!trained_) {
        common::logError("No training data to save");
        return false;
    }

    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        common::logError("Failed to open file for writing: ", common::pathToUtf8(path));
        return false;
    }

    TrainingDataHeader header;
    header.magic = kTrainingMagic;
    header.version = kTrainingVersion;
    header.sampleRate = profile_.sampleRate;
    // Records this detector's FFT size alongside the profile.
    header.fftSize = static_cast<std::uint32_t>(fftSize_);
    header.profileSize = static_cast<std::uint32_t>(profile_.spectrum.size());
    header.energyThreshold = profile_.energyThreshold;
    header.correlationThreshold = profile_.correlationThreshold;
    header.flatnessThreshold = flatnessThreshold_;
    header.timestamp = toUnixSeconds(profile_.trainedAt);

    const TrainingHeaderBytes headerBytes = encodeTrainingHeader(header);
    const std::vector<unsigned char> spectrumBytes = encodeSpectrum(profile_.spectrum);
    file.write(reinterpret_cast<const char*>(headerBytes.data()),
               static_cast<std::streamsize>(headerBytes.size()));
    file.write(reinterpret_cast<const char*>(spectrumBytes.data()),
               static_cast<std::streamsize>(spectrumBytes.size()));
    // Closing flushes the buffer, so a full disk shows up here too.
    file.close();
    // Checked after close, so errors from the final flush are caught too.
    if (!file) {
        common::logError("Failed to write training data to: ", common::pathToUtf8(path));
        return false;
    }
    common::logInfo("Saved training data to: ", common::pathToUtf8(path));
    return true;
}

// ---------------------------------------------------------------------------

std::unique_ptr<INoiseDetector> createNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize) {
    // Uses the default clock, std::chrono::steady_clock::now.
    return std::make_unique<FFTNoiseDetector>(sampleRate, fftSize);
}

} // namespace tessun::detection
