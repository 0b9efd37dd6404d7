/*
 * Builds a fixed set of 640 synthetic audio blocks, runs it through a trained FFTNoiseDetector at
 * each FFT size, and writes the per-block outputs to a compact little-endian file and reads them
 * back. Each block is generated from its index alone by a small seeded generator, so the set comes
 * out the same on every build of it. run trains the detector on rumble and steps a fake clock 10
 * ms per block. It also analyses each block with a separate spectral analyzer to record two scores
 * the detector does not report. encode and decode share one record layout: seven float bit
 * patterns and a flag byte.
 */
#include "DetectionGolden.h"

#include "detection/FFTNoiseDetector.h"
#include "detection/SpectralAnalyzer.h"
#include "detection/SpectralComparison.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tessun::test::golden {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kBlockCount = 640;
constexpr std::size_t kBlock = 480; // 10 ms at 48 kHz
constexpr int kTrainingBlocks = 8;
constexpr char kMagic[8] = {'T', 'S', 'G', 'O', 'L', 'D', '1', '\n'};
// Seven floats of four bytes each plus one byte for the detected flag, so 29 bytes per block.
constexpr std::size_t kRecordBytes = 7 * 4 + 1;

// Small deterministic generator, independent of the standard library's.
class Random {
public:
    // The seed goes through a multiply and an add, so consecutive seeds such as block indices 1
    // and 2 do not start from consecutive states.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}

    // One 64-bit linear congruential step. The high 32 bits are returned because they vary more
    // than the low ones.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 32);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 8) / 16777216.0; }
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // 10 to a uniform power: spreads amplitudes over decades.
    double decades(double loExp, double hiExp) { return std::pow(10.0, between(loExp, hiExp)); }
    // n must be non-zero. For example, below(40) yields 0 to 39.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// Adds rather than assigns, so several calls build a chord. The phase advances 2π·f/48000 per
// sample; 12 kHz, for example, steps a quarter turn.
void addSine(std::vector<float>& out, double frequency, double amplitude, double phase) {
    const double step = 2.0 * kPi * frequency / kSampleRate;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] += static_cast<float>(amplitude * std::sin(phase + step * static_cast<double>(i)));
    }
}

// Uniform noise in [-amplitude, amplitude), added to the samples already there.
void addNoise(std::vector<float>& out, double amplitude, Random& random) {
    for (float& s : out) {
        s += static_cast<float>(amplitude * (2.0 * random.unit() - 1.0));
    }
}

// Low, heavily filtered noise with a little mains hum: what a microphone
// under a palm picks up. About 0.45 RMS at gain 1.
void addRumble(std::vector<float>& out, double gain, Random& random) {
    // Two cascaded one-pole low-pass stages with coefficient 0.03; the second smooths the output
    // of the first.
    double low = 0.0;
    double lower = 0.0;
    // Runs the filters 400 steps before any output, so the block does not begin with a ramp up
    // from a zero filter state.
    for (int warm = 0; warm < 400; ++warm) {
        low += 0.03 * ((2.0 * random.unit() - 1.0) - low);
        lower += 0.03 * (low - lower);
    }
    const double hum = random.between(0.0, 2.0 * kPi);
    for (std::size_t i = 0; i < out.size(); ++i) {
        low += 0.03 * ((2.0 * random.unit() - 1.0) - low);
        lower += 0.03 * (low - lower);
        const double t = static_cast<double>(i) / kSampleRate;
        out[i] += static_cast<float>(gain * (3.2 * lower + 0.08 * std::sin(hum + 2.0 * kPi * 50.0 * t)));
    }
}

// Usually the live length of 480. Pick 0 (1 in 40) takes one of five odd lengths, picks 1 to 3
// give 441, and the other 36 picks give 480.
std::size_t blockLength(Random& random) {
    const std::size_t pick = random.below(40);
    if (pick == 0) {
        static const std::size_t odd[] = {1, 37, 1000, 2048, 5000};
        return odd[random.below(sizeof odd / sizeof odd[0])];
    }
    return pick < 4 ? 441 : kBlock;
}

Block makeBlock(Kind kind, std::size_t index) {
    // Seeded by index + 1, so a block depends only on its kind and its position, never on the
    // blocks before it.
    Random random(index + 1);
    Block block{kind, {}};
    // Rumble keeps the live block length so that detection runs build up.
    block.samples.assign(kind == Kind::Rumble ? kBlock : blockLength(random), 0.0f);
    std::vector<float>& s = block.samples;
    switch (kind) {
    case Kind::WhiteNoise:
        // Amplitude from 1e-4 to 1, spread evenly over four decades.
        addNoise(s, random.decades(-4.0, 0.0), random);
        break;
    case Kind::Rumble:
        addRumble(s, random.between(0.6, 1.4), random);
        break;
    case Kind::Sine:
        // Frequency from 20 Hz to just under the 24 kHz Nyquist limit of 48 kHz; amplitude spans
        // five decades down to 1e-5.
        addSine(s, random.between(20.0, 23900.0), random.decades(-5.0, 0.0), random.between(0.0, 2.0 * kPi));
        break;
    case Kind::Chord: {
        static const double ratios[] = {1.0, 1.25, 1.5, 2.0, 2.5, 3.0};
        const double root = random.between(60.0, 1500.0);
        // Three to five notes, each ratio drawn with replacement, so a note may repeat and double
        // its amplitude.
        const std::size_t notes = 3 + random.below(3);
        for (std::size_t n = 0; n < notes; ++n) {
            addSine(s, root * ratios[random.below(6)], random.between(0.05, 0.25),
                    random.between(0.0, 2.0 * kPi));
        }
        break;
    }
    case Kind::Silence:
        // Left all zero.
        break;
    case Kind::NearSilence:
        // Around the level where magnitudes cross the 1e-10 floor.
        addNoise(s, random.decades(-12.0, -5.0), random);
        break;
    case Kind::Dc: {
        // A random sign times a magnitude from 1e-6 to about 0.79, which is 10^-0.1.
        const double level = (random.below(2) == 0 ? -1.0 : 1.0) * random.decades(-6.0, -0.1);
        for (float& v : s) {
            v = static_cast<float>(level);
        }
        // About one DC block in three gets noise at a thousandth of the level, so the block is not
        // perfectly flat.
        if (random.below(3) == 0) {
            addNoise(s, std::abs(level) * 1e-3, random);
        }
        break;
    }
    case Kind::Click: {
        // One to three clicks at random positions. s.size() is at least 1 here, because every
        // length blockLength returns is positive.
        const std::size_t clicks = 1 + random.below(3);
        for (std::size_t c = 0; c < clicks; ++c) {
            const std::size_t at = random.below(s.size());
            const double amplitude = random.decades(-2.0, 0.0) * (random.below(2) == 0 ? -1.0 : 1.0);
            // Some clicks ring down, others are single samples.
            const double decay = random.below(2) == 0 ? 0.0 : random.between(0.3, 0.95);
            double v = amplitude;
            // With decay 0, v becomes zero after the first sample and the loop stops. Otherwise
            // the sign alternates and the magnitude shrinks until it falls to 1e-9 or the block
            // ends. Later clicks add onto earlier ones.
            for (std::size_t i = at; i < s.size() && std::abs(v) > 1e-9; ++i) {
                s[i] += static_cast<float>(v);
                v *= -decay;
            }
        }
        break;
    }
    }
    return block;
}

// A run of consecutive blocks of one kind.
struct Scene {
    Kind kind;
    std::size_t length;
};

// One pass of scenes; repeated until the set is full. The long rumble scenes
// open the spike window and run past the 300 ms hold.
const Scene kScenes[] = {
    {Kind::Silence, 12}, {Kind::Rumble, 50},     {Kind::WhiteNoise, 30},  {Kind::Sine, 36},
    {Kind::Rumble, 45},  {Kind::Chord, 34},      {Kind::NearSilence, 28}, {Kind::Dc, 16},
    {Kind::Click, 30},   {Kind::WhiteNoise, 12}, {Kind::Rumble, 8},       {Kind::Click, 4},
    {Kind::Rumble, 40},  {Kind::Silence, 6},     {Kind::Chord, 8},        {Kind::NearSilence, 8},
};

// One pass of kScenes yields 367 blocks. A second pass supplies the other 273 and stops 22 blocks
// into its first click scene. Second-pass blocks have new indices, so they differ from the first
// pass.
std::vector<Block> buildBlocks() {
    std::vector<Block> out;
    out.reserve(kBlockCount);
    while (out.size() < kBlockCount) {
        for (const Scene& scene : kScenes) {
            // The index is out.size() before the push, so seeds run from 1 to 640 in order.
            for (std::size_t i = 0; i < scene.length && out.size() < kBlockCount; ++i) {
                out.push_back(makeBlock(scene.kind, out.size()));
            }
        }
    }
    return out;
}

// Writes little-endian bytes whatever the host order: 0x11223344 becomes 44 33 22 11.
void putU32(std::string& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) {
        out.push_back(static_cast<char>((v >> (8 * b)) & 0xFFu));
    }
}

// Reads four bytes at at without a bounds check; decode confirms that enough bytes remain before
// calling it. The unsigned char cast stops bytes above 0x7F from sign-extending into the high
// bits.
std::uint32_t getU32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + b])) << (8 * b);
    }
    return v;
}

// memcpy copies the exact bit pattern, so negative zero, NaN payloads and subnormals survive the
// round trip.
std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float floatOf(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

// "?" is reached only for a value outside the enumerators.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::WhiteNoise:
        return "white noise";
    case Kind::Rumble:
        return "rumble";
    case Kind::Sine:
        return "sine";
    case Kind::Chord:
        return "chord";
    case Kind::Silence:
        return "silence";
    case Kind::NearSilence:
        return "near-silence";
    case Kind::Dc:
        return "DC";
    case Kind::Click:
        return "click";
    }
    return "?";
}

// Built once, on first call. The coverage test requires the recorded file to list sizes in this
// order.
const std::vector<std::uint32_t>& fftSizes() {
    static const std::vector<std::uint32_t> sizes{512, 1024, 2048, 4096};
    return sizes;
}

const std::vector<Block>& blocks() {
    // Built on first call and reused, so every size analyses the same 640 blocks.
    static const std::vector<Block> set = buildBlocks();
    return set;
}

SizeRun run(std::uint32_t fftSize) {
    SizeRun result;
    result.fftSize = fftSize;

    // A fixed start point. The lambda captures now by reference, so advancing now moves the
    // detector's clock.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    detection::FFTNoiseDetector detector(kSampleRate, fftSize, [&now] { return now; });
    detector.startTraining();
    for (int i = 0; i < kTrainingBlocks; ++i) {
        std::vector<float> training(kBlock, 0.0f);
        // Training seeds 100000 to 100007 lie outside the block seeds 1 to 640, so no training
        // block repeats a test block.
        Random random(100000 + static_cast<std::uint64_t>(i));
        addRumble(training, 1.0, random);
        detector.addTrainingSample(training.data(), training.size());
    }
    // A failed training returns empty outputs, and the golden test then fails on the output count.
    if (!detector.finishTraining()) {
        return result;
    }

    // The comparisons the detector makes internally, repeated against the same
    // profile to record the two scores it does not report.
    auto analyzer = detection::createSpectralAnalyzer(kSampleRate, fftSize);
    // A reference into the detector's profile. It stays valid because detector outlives the loop.
    const std::vector<float>& profile = detector.profile().spectrum;

    for (const Block& block : blocks()) {
        // The clock advances before each analysis, so the first block is seen at 1000.010 s. Every
        // block counts as 10 ms, odd lengths included.
        now += std::chrono::milliseconds(10);
        const detection::DetectionResult r = detector.analyze(block.samples.data(), block.samples.size());
        const detection::SpectralResult spectral =
            analyzer->analyze(block.samples.data(), block.samples.size());
        Outputs o;
        o.confidence = r.confidence;
        o.flatness = r.flatness;
        o.energy = r.energy;
        o.spectralMatch = r.spectralMatch;
        o.correlation = detection::computeCorrelation(spectral.magnitudes, profile);
        o.similarity = detection::computeLogSpectralSimilarity(spectral.magnitudes, profile);
        o.centroid = spectral.centroid;
        o.detected = r.detected;
        result.outputs.push_back(o);
    }
    return result;
}

// Layout: an 8-byte magic, the size count, then for each size its FFT size, its record count and
// its records. For 4 sizes of 640 blocks that is 12 + 4 × (8 + 640 × 29) = 74284 bytes.
std::string encode(const std::vector<SizeRun>& runs) {
    std::string out(kMagic, sizeof kMagic);
    putU32(out, static_cast<std::uint32_t>(runs.size()));
    for (const SizeRun& r : runs) {
        putU32(out, r.fftSize);
        putU32(out, static_cast<std::uint32_t>(r.outputs.size()));
        for (const Outputs& o : r.outputs) {
            for (float f : {o.confidence, o.flatness, o.energy, o.spectralMatch, o.correlation, o.similarity,
                            o.centroid}) {
                putU32(out, bitsOf(f));
            }
            out.push_back(o.detected ? '\1' : '\0');
        }
    }
    return out;
}

// runs is cleared first. On failure it still holds the sizes fully decoded before the error.
bool decode(const std::string& bytes, std::vector<SizeRun>& runs, std::string& error) {
    runs.clear();
    // The magic and the four-byte size count must both be present before anything is read.
    if (bytes.size() < sizeof kMagic + 4 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a golden-output file";
        return false;
    }
    std::size_t at = sizeof kMagic;
    const std::uint32_t sizeCount = getU32(bytes, at);
    at += 4;
    for (std::uint32_t s = 0; s < sizeCount; ++s) {
        // at never exceeds bytes.size(), so this unsigned subtraction cannot wrap.
        if (bytes.size() - at < 8) {
            error = "truncated size header";
            return false;
        }
        SizeRun r;
        r.fftSize = getU32(bytes, at);
        const std::uint32_t count = getU32(bytes, at + 4);
        at += 8;
        // Divides the remaining length instead of computing count × 29. For example, 100 remaining
        // bytes hold 3 whole records, so a count of 4 is rejected.
        if ((bytes.size() - at) / kRecordBytes < count) {
            error = "truncated records for size " + std::to_string(r.fftSize);
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            Outputs o;
            float* const fields[] = {&o.confidence,  &o.flatness,   &o.energy,  &o.spectralMatch,
                                     &o.correlation, &o.similarity, &o.centroid};
            for (float* f : fields) {
                *f = floatOf(getU32(bytes, at));
                at += 4;
            }
            const char flag = bytes[at++];
            // Only the two values encode writes are accepted.
            if (flag != '\0' && flag != '\1') {
                error = "bad detected flag";
                return false;
            }
            o.detected = flag == '\1';
            r.outputs.push_back(o);
        }
        runs.push_back(std::move(r));
    }
    // The data must end exactly after the last record.
    if (at != bytes.size()) {
        error = "trailing bytes";
        return false;
    }
    return true;
}

} // namespace tessun::test::golden
