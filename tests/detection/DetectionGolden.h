#pragma once

// A fixed set of blocks run through a trained detector at several FFT sizes,
// with every output the detector computes, so that a change of how the
// numbers are computed can be checked to leave every result bit for bit as it
// was. make_detection_golden writes the reference file; the golden test
// recomputes the outputs and compares them with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessun::test::golden {

// The kinds of block in the set.
enum class Kind : std::uint8_t { WhiteNoise, Rumble, Sine, Chord, Silence, NearSilence, Dc, Click };

const char* kindName(Kind kind);

struct Block {
    Kind kind;
    std::vector<float> samples;
};

// Every output of one analysed block; the floats are compared by their bits.
struct Outputs {
    float confidence = 0.0f;
    float flatness = 0.0f;
    float energy = 0.0f;
    float spectralMatch = 0.0f;
    float correlation = 0.0f;
    float similarity = 0.0f;
    float centroid = 0.0f;
    bool detected = false;
};

struct SizeRun {
    std::uint32_t fftSize = 0;
    std::vector<Outputs> outputs;
};

// The FFT sizes of the set and the sample rate of every block.
const std::vector<std::uint32_t>& fftSizes();
constexpr std::uint32_t kSampleRate = 48000;

// The blocks of the set, in the order they are analysed; the same for every
// size. Deterministic: built from the block index alone.
const std::vector<Block>& blocks();

// Trains a fresh detector of the given size on covered-microphone rumble,
// then analyses every block in order on a clock that moves 10 ms per block.
SizeRun run(std::uint32_t fftSize);

// The reference file: a small binary file of the outputs of every size.
std::string encode(const std::vector<SizeRun>& runs);
// False, with a reason in error, when the bytes are not a well-formed file.
bool decode(const std::string& bytes, std::vector<SizeRun>& runs, std::string& error);

} // namespace tessun::test::golden
