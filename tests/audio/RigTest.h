// The fixture of the tests that use the audio rig (scripts/audio-rig.sh): its
// configuration and a connection to its command line. The sources a test adds
// are taken away again when it ends.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio/AudioTestSupport.h"

namespace tessun::test {

class RigTest : public ::testing::Test {
protected:
    // Skips the test when the rig is not up.
    void SetUp() override {
        rig = rigFromEnvironment();
        if (!rig) {
            GTEST_SKIP() << "the audio rig is not up (TESSUN_TEST_SINK, TESSUN_TEST_MIC and "
                            "TESSUN_TEST_PULSE_CLI_PORT are set by scripts/test.sh)";
        }
        cli = std::make_unique<PulseCli>(rig->cliPort);
        ASSERT_TRUE(cli->connected()) << "no PulseAudio command line on 127.0.0.1:" << rig->cliPort;
    }

    void TearDown() override {
        for (const int module : modules_) {
            cli->unloadModule(module);
        }
    }

    // Adds a mono source described as `description`, which hears what is
    // played into the rig's sink; named `sourceName`, or a name of this
    // process's own when that is empty. A process lists the endpoints once:
    // add it before the test first lists them, or it is not listed. Its
    // module index, or -1.
    int addSource(const std::string& description, std::string sourceName = {}) {
        if (sourceName.empty()) {
            sourceName =
                "tessun_rig_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(added_++);
        }
        const int module = cli->loadRemappedSource(rig->sink, sourceName, description);
        if (module >= 0) {
            modules_.push_back(module);
        }
        return module;
    }

    // Takes a source that addSource added away now, as an unplugged device goes.
    bool removeSource(int module) {
        for (auto it = modules_.begin(); it != modules_.end(); ++it) {
            if (*it == module) {
                modules_.erase(it);
                return cli->unloadModule(module);
            }
        }
        return false;
    }

    // Plays `mono` into the rig's sink (through the file `file`) and returns
    // once it has been played out.
    void playMono(const std::vector<float>& mono, std::uint32_t sampleRate,
                  const std::filesystem::path& file) {
        std::string error;
        ASSERT_TRUE(test::playMono(*cli, rig->sink, mono, sampleRate, file.wstring(), &error)) << error;
    }

    std::optional<RigConfig> rig;
    std::unique_ptr<PulseCli> cli;

private:
    std::vector<int> modules_;
    unsigned added_ = 0;
};

} // namespace tessun::test
