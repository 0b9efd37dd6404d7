/*
 * Tests the OpenVR-backed IVRInput from createOpenVRInput against a SteamVRStandIn that records
 * every call into the SteamVR client library as text. It also tests the free function
 * dispatchVREvent through small seams, and the stub input. The fixture holds a SteamVRStandIn per
 * test, captures logs and collects every event the input raises through its callback. Together the
 * tests pin down the call sequence for probing the headset and connecting, the error texts and log
 * levels, the rule that repeated identical failures drop to DEBUG, and that a quit is acknowledged
 * to SteamVR before the callback sees it.
 */
#include "steamvr/OpenVRInput.h"

#include "tests/support/LogCapture.h"
#include "tests/support/SteamVRStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessun::steamvr {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using test::StandInSettings;
using test::SteamVRStandIn;
using Calls = std::vector<std::string>;

// Expected text for init error 121; tests compare it with both getLastError and the log.
const std::string kNotRunning =
    "Failed to initialize OpenVR: SteamVR is not running: no server for a background application (121)";
// The headset probe loads the library, asks BIsHmdPresent and unloads it again; during initialize
// it runs before the kConnect sequence.
const Calls kHeadsetProbe{"load", "VRClientCoreFactory(IVRClientCore_003)", "BIsHmdPresent()", "unload"};
// A successful connect leaves the library loaded; "unload" only follows on shutdown, as the
// shutdown tests check.
const Calls kConnect{"load", "VRClientCoreFactory(IVRClientCore_003)", "Init(Background, null)",
                     "IsInterfaceVersionValid(IVRSystem_022)", "GetGenericInterface(IVRSystem_022)"};

Calls concat(const Calls& a, const Calls& b) {
    Calls all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Steady-clock milliseconds; tests place event timestamps between two of these readings, so the
// input must stamp events on the same clock base.
std::int64_t steadyMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// steamvr is an optional so a test can reset it to remove SteamVR entirely, or emplace a fresh one
// for each case.
class VRInputTest : public ::testing::Test {
protected:
    // SteamVR installed and running, a headset present.
    std::optional<SteamVRStandIn> steamvr{std::in_place};

    // Creates the input with a callback that records every event.
    std::unique_ptr<IVRInput> makeInput() {
        auto input = createOpenVRInput();
        // The callback captures this, so an input must not outlive the fixture's events vector.
        input->setEventCallback([this](const VREvent& event) { events.push_back(event); });
        return input;
    }

    // Reduces the recorded events to their kinds so whole sequences can be compared.
    std::vector<VREventKind> kinds() const {
        std::vector<VREventKind> out;
        for (const auto& event : events) {
            out.push_back(event.kind);
        }
        return out;
    }

    test::LogCapture log;
    std::vector<VREvent> events;
};

// With SteamVR reset and NoSteamVR in scope nothing is installed, so initialize fails before
// loading anything, and the error names where openvrpaths.vrpath was expected under the local
// application data folder.
TEST_F(VRInputTest, WithoutRuntimeInitializeFailsWithoutConnecting) {
    steamvr.reset();
    test::NoSteamVR none;
    auto input = makeInput();

    EXPECT_FALSE(input->initialize());
    EXPECT_FALSE(input->isInitialized());
    const std::string expected = "OpenVR runtime is not installed (openvrpaths.vrpath not found at " +
                                 (none.localAppData() / L"openvr" / L"openvrpaths.vrpath").u8string() + ")";
    EXPECT_EQ(input->getLastError(), expected);
    EXPECT_TRUE(log.contains(LogLevel::Error, expected));
    // A failed initialize raises no event.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(input->isAvailable());
}

// A missing headset is only a warning. Initialize still connects, and "No HMD detected" remains as
// the last error despite the success.
TEST_F(VRInputTest, MissingHeadsetWarnsAndStillConnectsAsBackgroundApplication) {
    steamvr->adjust([](StandInSettings& s) { s.hmdPresent = false; });
    auto input = makeInput();

    const std::int64_t before = steadyMsNow();
    ASSERT_TRUE(input->initialize());
    const std::int64_t after = steadyMsNow();

    EXPECT_TRUE(input->isInitialized());
    EXPECT_EQ(input->getLastError(), "No HMD detected");
    EXPECT_TRUE(log.contains(LogLevel::Warn, "No HMD detected"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "OpenVR initialized successfully"));
    // The full sequence is the headset probe followed by the connect.
    EXPECT_EQ(steamvr->callTexts(), concat(kHeadsetProbe, kConnect));
    ASSERT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
    // The Initialized timestamp is taken during initialize, between the two readings.
    EXPECT_GE(events[0].timestampMs, before);
    EXPECT_LE(events[0].timestampMs, after);
}

// SteamVR installed but not running, or broken: each attempt loads and frees
// the library; once SteamVR runs, the next attempt connects.
TEST_F(VRInputTest, InitErrorIsDescribedAndALaterAttemptCanSucceed) {
    // Each case breaks SteamVR in one way and mends it. expected is checked as a prefix, because
    // the library-load message continues with a reason in parentheses after "(".
    struct Case {
        const char* label;
        std::function<void(SteamVRStandIn&)> fault;
        std::function<void(SteamVRStandIn&)> mend;
        std::string expected;
    };
    const Case cases[] = {
        {"not running", [](SteamVRStandIn& s) { s.adjust([](StandInSettings& x) { x.initError = 121; }); },
         [](SteamVRStandIn& s) { s.adjust([](StandInSettings& x) { x.initError = 0; }); }, kNotRunning},
        {"an error SteamVR does not name",
         [](SteamVRStandIn& s) { s.adjust([](StandInSettings& x) { x.initError = 4711; }); },
         [](SteamVRStandIn& s) { s.adjust([](StandInSettings& x) { x.initError = 0; }); },
         "Failed to initialize OpenVR: OpenVR initialisation error 4711"},
        {"no client library", [](SteamVRStandIn& s) { fs::remove(s.library()); },
         [](SteamVRStandIn& s) { fs::copy_file(test::standInLibrary(), s.library()); },
         "Failed to initialize OpenVR: SteamVR's client library vrclient_x64.dll could not be loaded (102) "
         "("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh SteamVRStandIn per case undoes the previous case's mend and starts the call
        // record empty.
        steamvr.emplace();
        c.fault(*steamvr);
        events.clear();
        auto input = makeInput();

        EXPECT_FALSE(input->initialize());
        EXPECT_FALSE(input->isInitialized());
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(input->getLastError().rfind(c.expected, 0), 0u) << input->getLastError();
        // The log is not cleared between cases, so counting exactly one relies on each case's
        // expected text being distinct.
        EXPECT_EQ(log.countStartingWith(LogLevel::Error, c.expected), 1u);
        EXPECT_TRUE(events.empty());
        const Calls calls = steamvr->callTexts();
        // Every load during the failed attempt has a matching unload.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "load"),
                  std::count(calls.begin(), calls.end(), "unload"))
            << "nothing stays loaded after a failed attempt";

        // SteamVR comes up: the retry of the reconnect task connects.
        c.mend(*steamvr);
        // The same input object retries after the mend; no new input is needed.
        EXPECT_TRUE(input->initialize());
        EXPECT_TRUE(input->isInitialized());
        // The failed attempt raised nothing, so the only event is the Initialized from the retry.
        EXPECT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
        // Disconnects before the next case replaces the SteamVRStandIn.
        input->shutdown();
    }
}

// While SteamVR stays away the application retries about every second: a
// failure is written at its level only when its outcome differs from the
// previous attempt's, identical repeats go to DEBUG.
TEST_F(VRInputTest, RepeatedFailuresAreLoggedOnlyWhenTheOutcomeChanges) {
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    const std::string notRunning = kNotRunning;
    const std::string starting = "Initializing OpenVR input";
    // Uses the SteamVRStandIn's own paths-file location, which the step removes to simulate an
    // uninstall.
    const std::string notInstalled = "OpenVR runtime is not installed (openvrpaths.vrpath not found at " +
                                     steamvr->pathsFile().u8string() + ")";
    struct Step {
        const char* name;
        bool installed;
        bool hmdPresent;
        std::int32_t error;
        Lines expected;
    };
    // Each step sets installation, headset and init error, then lists that attempt's log lines.
    // Repeating an outcome drops every line, including the start line, to DEBUG. Any change, such
    // as the headset also going missing, a different error or a success, restores the normal
    // levels, and a success resets the comparison.
    const Step steps[] = {
        {"first failure", true, true, 121, {{LogLevel::Info, starting}, {LogLevel::Error, notRunning}}},
        {"the same again", true, true, 121, {{LogLevel::Debug, starting}, {LogLevel::Debug, notRunning}}},
        {"and again", true, true, 121, {{LogLevel::Debug, starting}, {LogLevel::Debug, notRunning}}},
        {"the headset goes missing too",
         true,
         false,
         121,
         {{LogLevel::Info, starting}, {LogLevel::Warn, "No HMD detected"}, {LogLevel::Error, notRunning}}},
        {"that again",
         true,
         false,
         121,
         {{LogLevel::Debug, starting}, {LogLevel::Debug, "No HMD detected"}, {LogLevel::Debug, notRunning}}},
        {"another error", false, true, 121, {{LogLevel::Info, starting}, {LogLevel::Error, notInstalled}}},
        {"recovery",
         true,
         true,
         0,
         {{LogLevel::Info, starting}, {LogLevel::Info, "OpenVR initialized successfully"}}},
        {"the first failure after a success",
         true,
         true,
         121,
         {{LogLevel::Info, starting}, {LogLevel::Error, notRunning}}},
    };
    // One input is used for every step, so its memory of the previous outcome carries across
    // initialize calls.
    auto input = makeInput();
    // Kept so the paths file can be restored after the step that removes it.
    const std::string pathsText = test::readBytes(steamvr->pathsFile());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // After the success step this disconnects so the next step really attempts again; before
        // any connection it does nothing.
        input->shutdown();
        steamvr->adjust([&step](StandInSettings& settings) {
            settings.hmdPresent = step.hmdPresent;
            settings.initError = step.error;
        });
        if (step.installed) {
            test::writeBytes(steamvr->pathsFile(), pathsText);
        } else {
            fs::remove(steamvr->pathsFile());
        }
        const std::size_t before = log.records().size();
        // Succeeds only when installed and the init error is 0.
        EXPECT_EQ(input->initialize(), step.error == 0 && step.installed);
        const auto all = log.records();
        Lines written;
        for (std::size_t i = before; i < all.size(); ++i) {
            // The shutdown line is left out because it only appears after the recovery step.
            if (all[i].message != "Shutting down OpenVR input") {
                written.emplace_back(all[i].level, all[i].message);
            }
        }
        EXPECT_EQ(written, step.expected);
        if (!step.installed) {
            EXPECT_EQ(input->getLastError(), notInstalled);
        } else if (step.error != 0) {
            // The error text is stored even when the repeat is logged only at DEBUG.
            EXPECT_EQ(input->getLastError(), notRunning) << "the text is kept whatever its level";
        }
    }
}

// A second initialize on a connected input is a no-op: no log line, no second Init and no second
// Initialized event.
TEST_F(VRInputTest, SecondInitializeReturnsAtOnceWithoutLogOrEvent) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    const auto linesAfterFirst = log.records().size();

    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(log.records().size(), linesAfterFirst);
    EXPECT_EQ(steamvr->count("Init"), 1u);
    EXPECT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
}

// Shutting down before initializing makes no call into SteamVR and raises no event.
TEST_F(VRInputTest, ShutdownBeforeInitializeDoesNothing) {
    auto input = makeInput();
    input->shutdown();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(steamvr->callTexts().empty());
}

// A second shutdown is harmless: Cleanup runs once, one Shutdown event is raised, and the library
// is unloaded last.
TEST_F(VRInputTest, ShutdownDisconnectsAndRaisesShutdownOnce) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    input->shutdown();
    input->shutdown();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(steamvr->count("Cleanup"), 1u);
    EXPECT_EQ(steamvr->callTexts().back(), "unload");
    EXPECT_TRUE(log.contains(LogLevel::Info, "Shutting down OpenVR input"));
    EXPECT_EQ(kinds(), (std::vector<VREventKind>{VREventKind::Initialized, VREventKind::Shutdown}));

    // Initialising again after a shutdown connects again.
    EXPECT_TRUE(input->initialize());
    // Init is counted across both connections.
    EXPECT_EQ(steamvr->count("Init"), 2u);
}

// The destructor performs the same shutdown, event included.
TEST_F(VRInputTest, DestroyingAnInitialisedInputShutsItDown) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    input.reset();
    EXPECT_EQ(steamvr->callTexts().back(), "unload");
    EXPECT_EQ(steamvr->count("Cleanup"), 1u);
    EXPECT_EQ(kinds(), (std::vector<VREventKind>{VREventKind::Initialized, VREventKind::Shutdown}));
}

TEST_F(VRInputTest, QuitIsAcknowledgedBeforeTheCallbackSeesIt) {
    // Outlives the input, whose destruction raises Shutdown into the callback.
    std::vector<std::vector<std::string>> callsSeenByCallback;
    auto input = createOpenVRInput();
    input->setEventCallback([&](const VREvent& event) {
        events.push_back(event);
        callsSeenByCallback.push_back(steamvr->callTexts());
    });
    ASSERT_TRUE(input->initialize());
    // Clears the record so only the poll's calls and events remain.
    steamvr->clearCalls();
    events.clear();
    callsSeenByCallback.clear();

    steamvr->queueEvent(700);
    const std::int64_t before = steadyMsNow();
    input->pollEvents();
    const std::int64_t after = steadyMsNow();

    ASSERT_EQ(kinds(), std::vector<VREventKind>{VREventKind::QuitRequested});
    // When the callback runs, PollNextEvent and AcknowledgeQuit_Exiting are already recorded, in
    // that order.
    EXPECT_EQ(callsSeenByCallback[0],
              (std::vector<std::string>{"PollNextEvent(700)", "AcknowledgeQuit_Exiting()"}));
    EXPECT_GE(events[0].timestampMs, before);
    EXPECT_LE(events[0].timestampMs, after);
    EXPECT_TRUE(log.contains(LogLevel::Info, "SteamVR quit event received"));
    // The quit request does not change the input's state.
    EXPECT_TRUE(input->isInitialized());
}

// Only type 700 produces an event. Every queued event is still drained, one PollNextEvent each,
// and the final poll that finds nothing is not among the recorded calls.
TEST_F(VRInputTest, PollingDrainsEveryEventAndIgnoresOtherTypes) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    events.clear();
    steamvr->clearCalls();

    // Covers the neighbours of 700 and both ends of the 32-bit range.
    for (std::uint32_t type : {0u, 100u, 699u, 701u, 0xFFFFFFFFu}) {
        steamvr->queueEvent(type);
    }
    input->pollEvents();

    EXPECT_TRUE(events.empty());
    EXPECT_EQ(steamvr->callTexts(),
              (std::vector<std::string>{"PollNextEvent(0)", "PollNextEvent(100)", "PollNextEvent(699)",
                                        "PollNextEvent(701)", "PollNextEvent(4294967295)"}));
}

// While not initialised pollEvents never calls into SteamVR, so the queued event stays unread.
TEST_F(VRInputTest, EventsAreNotPolledWhileNotInitialised) {
    auto input = makeInput();
    steamvr->queueEvent(700);
    input->pollEvents();
    EXPECT_TRUE(steamvr->callTexts().empty());
    EXPECT_TRUE(events.empty());
}

// Even without a callback, a quit is still acknowledged to SteamVR exactly once, and shutdown runs
// without one.
TEST_F(VRInputTest, EventsWithoutCallbackGoNowhere) {
    auto input = createOpenVRInput();
    ASSERT_TRUE(input->initialize());
    steamvr->queueEvent(700);
    input->pollEvents();
    input->shutdown();
    EXPECT_EQ(steamvr->count("AcknowledgeQuit_Exiting"), 1u);
}

// isAvailable needs both the paths file and a headset. Checking neither connects (no Init) nor
// initialises the input.
TEST_F(VRInputTest, AvailableNeedsRuntimeAndHeadset) {
    struct Case {
        bool installed;
        bool hmdPresent;
        bool expected;
    };
    const Case cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "installed " << c.installed << " hmd " << c.hmdPresent);
        steamvr.emplace();
        steamvr->adjust([&c](StandInSettings& s) { s.hmdPresent = c.hmdPresent; });
        if (!c.installed) {
            fs::remove(steamvr->pathsFile());
        }
        auto input = makeInput();
        EXPECT_EQ(input->isAvailable(), c.expected);
        EXPECT_FALSE(input->isInitialized());
        // The runtime name is fixed, whatever the availability.
        EXPECT_EQ(input->getRuntimeName(), "OpenVR (SteamVR)");
        EXPECT_EQ(steamvr->count("Init"), 0u);
    }
}

// ---------------------------------------------------------------------------
// dispatchVREvent with test seams

struct RecordingSeams final : IVRSystemSeam, IEventSink {
    // Records the acknowledgement as "ack" so its order relative to emit can be checked.
    void acknowledgeQuitExiting() override { calls.push_back("ack"); }
    // Records the kind by its integer value.
    void emit(VREventKind kind) override {
        calls.push_back("emit " + std::to_string(static_cast<int>(kind)));
    }
    std::vector<std::string> calls;
};

// Only 700 is acknowledged and then emitted, as kind 7, which the tests above see as
// QuitRequested; 0, 699, 701 and the largest uint32 produce nothing.
TEST(DispatchVREvent, OnlyQuitIsAcknowledgedThenEmitted) {
    struct Case {
        std::uint32_t type;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {700, {"ack", "emit 7"}}, {0, {}}, {699, {}}, {701, {}}, {0xFFFFFFFFu, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        RecordingSeams seams;
        // One object serves as both the system seam and the sink, so both kinds of call share one
        // ordered list.
        dispatchVREvent(seams, seams, c.type);
        EXPECT_EQ(seams.calls, c.expected);
    }
}

// A VRSystemAdapter over a null system skips the acknowledgement, yet the sink still raises
// QuitRequested to the input's callback, and nothing reaches SteamVR.
TEST(DispatchVREvent, QuitWithoutSystemInterfaceOnlyRaisesQuitRequested) {
    SteamVRStandIn steamvr;
    // Built directly and never initialised; only its callback is exercised through
    // EventSinkAdapter.
    OpenVRInput input;
    std::vector<VREventKind> seen;
    input.setEventCallback([&](const VREvent& event) { seen.push_back(event.kind); });

    OpenVRInput::VRSystemAdapter noSystem(nullptr);
    OpenVRInput::EventSinkAdapter sink(input);
    dispatchVREvent(noSystem, sink, 700);

    EXPECT_EQ(seen, std::vector<VREventKind>{VREventKind::QuitRequested});
    EXPECT_TRUE(steamvr.callTexts().empty());
}

// ---------------------------------------------------------------------------
// StubVRInput

TEST(StubVRInput, InitialisesWithoutRuntimeAndRaisesNothing) {
    // Present only to show that the stub never calls into SteamVR.
    SteamVRStandIn steamvr;
    test::LogCapture log;
    auto input = createStubVRInput();
    int callbacks = 0;
    input->setEventCallback([&](const VREvent&) { ++callbacks; });

    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());
    // The stub reports itself initialised yet never available.
    EXPECT_FALSE(input->isAvailable());
    input->pollEvents();
    input->shutdown();
    EXPECT_FALSE(input->isInitialized());

    // Initialising and shutting down the stub raise no events at all.
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(input->getRuntimeName(), "Stub VR Runtime");
    EXPECT_EQ(input->getLastError(), "");
    EXPECT_TRUE(log.contains(LogLevel::Info, "Initializing VR input (stub implementation)"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "Shutting down VR input (stub)"));
    EXPECT_TRUE(steamvr.callTexts().empty());
}

} // namespace
} // namespace tessun::steamvr
