// Writes the detector's golden outputs: every output of a fixed set of blocks
// at every FFT size of the set.
//
//   make_detection_golden <output file>
//
// The golden test compares freshly computed outputs with the file checked in
// as tests/detection/detection_golden.bin; rewrite it only when a change of
// results is intended.

#include "DetectionGolden.h"

#include <cstdio>
#include <fstream>
#include <map>

using namespace tessun::test::golden;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_detection_golden <output file>\n");
        return 2;
    }
    std::vector<SizeRun> runs;
    for (std::uint32_t size : fftSizes()) {
        runs.push_back(run(size));
        const SizeRun& r = runs.back();
        if (r.outputs.size() != blocks().size()) {
            std::fprintf(stderr, "training failed at N = %u\n", size);
            return 1;
        }
        std::size_t detected = 0;
        std::size_t flat = 0;
        for (const Outputs& o : r.outputs) {
            detected += o.detected ? 1 : 0;
            flat += o.flatness > 0.0f ? 1 : 0;
        }
        std::printf("N = %4u: %zu blocks, %zu detected, %zu with a flatness above 0\n", size,
                    r.outputs.size(), detected, flat);
    }
    std::map<std::string, std::size_t> kinds;
    for (const Block& b : blocks()) {
        ++kinds[kindName(b.kind)];
    }
    for (const auto& [name, count] : kinds) {
        std::printf("  %-13s %zu blocks\n", name.c_str(), count);
    }

    const std::string bytes = encode(runs);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("wrote %zu bytes to %s\n", bytes.size(), argv[1]);
    return 0;
}
