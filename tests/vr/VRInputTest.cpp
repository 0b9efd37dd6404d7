#include "steamvr/OpenVRInput.h"

#include "tests/support/LogCapture.h"
#include "tests/vr/VRTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessun::steamvr {
namespace {

namespace sim = vrruntime::sim;
using common::LogLevel;
using test::callTexts;
using test::countCalls;

std::int64_t steadyMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class VRInputTest : public ::testing::Test {
protected:
    void SetUp() override { sim::select(sim::RuntimeSettings{}); }
    void TearDown() override { sim::selectNone(); }

    // Creates the input with a callback that records every event.
    std::unique_ptr<IVRInput> makeInput() {
        auto input = createOpenVRInput();
        input->setEventCallback([this](const VREvent& event) { events.push_back(event); });
        return input;
    }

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

TEST_F(VRInputTest, WithoutRuntimeInitializeFailsWithoutConnecting) {
    sim::selectNone();
    auto input = makeInput();

    EXPECT_FALSE(input->initialize());
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
    EXPECT_TRUE(log.contains(LogLevel::Error, "OpenVR runtime is not installed"));
    EXPECT_EQ(countCalls("init"), 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(input->isAvailable());
}

TEST_F(VRInputTest, MissingHeadsetWarnsAndStillConnectsAsBackgroundApplication) {
    sim::RuntimeSettings settings;
    settings.hmdPresent = false;
    sim::select(settings);
    auto input = makeInput();

    const std::int64_t before = steadyMsNow();
    ASSERT_TRUE(input->initialize());
    const std::int64_t after = steadyMsNow();

    EXPECT_TRUE(input->isInitialized());
    EXPECT_EQ(input->getLastError(), "No HMD detected");
    EXPECT_TRUE(log.contains(LogLevel::Warn, "No HMD detected"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "OpenVR initialized successfully"));
    EXPECT_EQ(callTexts(),
              (std::vector<std::string>{"isRuntimeInstalled()", "isHmdPresent()", "init(Background)"}));
    ASSERT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
    EXPECT_GE(events[0].timestampMs, before);
    EXPECT_LE(events[0].timestampMs, after);
}

TEST_F(VRInputTest, InitErrorIsDescribedAndALaterAttemptCanSucceed) {
    struct Case {
        vrruntime::InitError error;
        const char* expected;
    };
    const Case cases[] = {
        {vrruntime::InitError::RuntimeNotRunning,
         "Failed to initialize OpenVR: The VR runtime is not running"},
        {static_cast<vrruntime::InitError>(4711), "Failed to initialize OpenVR: Unknown VR runtime error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        sim::RuntimeSettings settings;
        settings.initError = c.error;
        sim::select(settings);
        events.clear();
        auto input = makeInput();

        EXPECT_FALSE(input->initialize());
        EXPECT_FALSE(input->isInitialized());
        EXPECT_EQ(input->getLastError(), c.expected);
        EXPECT_TRUE(log.contains(LogLevel::Error, c.expected));
        EXPECT_TRUE(events.empty());

        // The runtime comes up: the retry of the reconnect task connects.
        sim::adjust([](sim::RuntimeSettings& s) { s.initError = vrruntime::InitError::None; });
        EXPECT_TRUE(input->initialize());
        EXPECT_TRUE(input->isInitialized());
        EXPECT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
    }
}

// While SteamVR stays away the application retries about every second: a
// failure is written at its level only when its outcome differs from the
// previous attempt's, identical repeats go to DEBUG.
TEST_F(VRInputTest, RepeatedFailuresAreLoggedOnlyWhenTheOutcomeChanges) {
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    const std::string notRunning = "Failed to initialize OpenVR: The VR runtime is not running";
    const std::string starting = "Initializing OpenVR input";
    struct Step {
        const char* name;
        bool installed;
        bool hmdPresent;
        vrruntime::InitError error;
        Lines expected;
    };
    const auto R = vrruntime::InitError::RuntimeNotRunning;
    const auto ok = vrruntime::InitError::None;
    const Step steps[] = {
        {"first failure", true, true, R, {{LogLevel::Info, starting}, {LogLevel::Error, notRunning}}},
        {"the same again", true, true, R, {{LogLevel::Debug, starting}, {LogLevel::Debug, notRunning}}},
        {"and again", true, true, R, {{LogLevel::Debug, starting}, {LogLevel::Debug, notRunning}}},
        {"the headset goes missing too",
         true,
         false,
         R,
         {{LogLevel::Info, starting}, {LogLevel::Warn, "No HMD detected"}, {LogLevel::Error, notRunning}}},
        {"that again",
         true,
         false,
         R,
         {{LogLevel::Debug, starting}, {LogLevel::Debug, "No HMD detected"}, {LogLevel::Debug, notRunning}}},
        {"another error",
         false,
         true,
         R,
         {{LogLevel::Info, starting}, {LogLevel::Error, "OpenVR runtime is not installed"}}},
        {"recovery",
         true,
         true,
         ok,
         {{LogLevel::Info, starting}, {LogLevel::Info, "OpenVR initialized successfully"}}},
        {"the first failure after a success",
         true,
         true,
         R,
         {{LogLevel::Info, starting}, {LogLevel::Error, notRunning}}},
    };
    auto input = makeInput();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        input->shutdown();
        sim::adjust([&step](sim::RuntimeSettings& settings) {
            settings.installed = step.installed;
            settings.hmdPresent = step.hmdPresent;
            settings.initError = step.error;
        });
        const std::size_t before = log.records().size();
        EXPECT_EQ(input->initialize(), step.error == ok && step.installed);
        const auto all = log.records();
        Lines written;
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].message != "Shutting down OpenVR input") {
                written.emplace_back(all[i].level, all[i].message);
            }
        }
        EXPECT_EQ(written, step.expected);
        if (!step.installed) {
            EXPECT_EQ(input->getLastError(), "OpenVR runtime is not installed");
        } else if (step.error != ok) {
            EXPECT_EQ(input->getLastError(), notRunning) << "the text is kept whatever its level";
        }
    }
}

TEST_F(VRInputTest, SecondInitializeReturnsAtOnceWithoutLogOrEvent) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    const auto linesAfterFirst = log.records().size();

    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(log.records().size(), linesAfterFirst);
    EXPECT_EQ(countCalls("init"), 1u);
    EXPECT_EQ(kinds(), std::vector<VREventKind>{VREventKind::Initialized});
}

TEST_F(VRInputTest, ShutdownBeforeInitializeDoesNothing) {
    auto input = makeInput();
    input->shutdown();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(countCalls("shutdown"), 0u);
}

TEST_F(VRInputTest, ShutdownDisconnectsAndRaisesShutdownOnce) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    input->shutdown();
    input->shutdown();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_FALSE(sim::isConnected());
    EXPECT_EQ(countCalls("shutdown"), 1u);
    EXPECT_TRUE(log.contains(LogLevel::Info, "Shutting down OpenVR input"));
    EXPECT_EQ(kinds(), (std::vector<VREventKind>{VREventKind::Initialized, VREventKind::Shutdown}));

    // Initialising again after a shutdown connects again.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(countCalls("init"), 2u);
}

TEST_F(VRInputTest, DestroyingAnInitialisedInputShutsItDown) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    input.reset();
    EXPECT_FALSE(sim::isConnected());
    EXPECT_EQ(kinds(), (std::vector<VREventKind>{VREventKind::Initialized, VREventKind::Shutdown}));
}

TEST_F(VRInputTest, QuitIsAcknowledgedBeforeTheCallbackSeesIt) {
    auto input = createOpenVRInput();
    std::vector<std::vector<std::string>> callsSeenByCallback;
    input->setEventCallback([&](const VREvent& event) {
        events.push_back(event);
        callsSeenByCallback.push_back(callTexts());
    });
    ASSERT_TRUE(input->initialize());
    sim::clearRecordedCalls();
    events.clear();
    callsSeenByCallback.clear();

    sim::queueEvent(700);
    const std::int64_t before = steadyMsNow();
    input->pollEvents();
    const std::int64_t after = steadyMsNow();

    ASSERT_EQ(kinds(), std::vector<VREventKind>{VREventKind::QuitRequested});
    EXPECT_EQ(callsSeenByCallback[0],
              (std::vector<std::string>{"pollNextEvent(700)", "acknowledgeQuitExiting()"}));
    EXPECT_GE(events[0].timestampMs, before);
    EXPECT_LE(events[0].timestampMs, after);
    EXPECT_TRUE(log.contains(LogLevel::Info, "SteamVR quit event received"));
    // The quit request does not change the input's state.
    EXPECT_TRUE(input->isInitialized());
}

TEST_F(VRInputTest, PollingDrainsEveryEventAndIgnoresOtherTypes) {
    auto input = makeInput();
    ASSERT_TRUE(input->initialize());
    events.clear();
    sim::clearRecordedCalls();

    for (std::uint32_t type : {0u, 100u, 699u, 701u, 0xFFFFFFFFu}) {
        sim::queueEvent(type);
    }
    input->pollEvents();

    EXPECT_TRUE(events.empty());
    EXPECT_EQ(callTexts(),
              (std::vector<std::string>{"pollNextEvent(0)", "pollNextEvent(100)", "pollNextEvent(699)",
                                        "pollNextEvent(701)", "pollNextEvent(4294967295)"}));
}

TEST_F(VRInputTest, EventsAreNotPolledWhileNotInitialised) {
    auto input = makeInput();
    sim::queueEvent(700);
    input->pollEvents();
    EXPECT_EQ(countCalls("pollNextEvent"), 0u);
    EXPECT_TRUE(events.empty());
}

TEST_F(VRInputTest, EventsWithoutCallbackGoNowhere) {
    auto input = createOpenVRInput();
    ASSERT_TRUE(input->initialize());
    sim::queueEvent(700);
    input->pollEvents();
    input->shutdown();
    EXPECT_EQ(countCalls("acknowledgeQuitExiting"), 1u);
}

TEST_F(VRInputTest, AvailableNeedsRuntimeAndHeadset) {
    struct Case {
        bool selected;
        bool hmdPresent;
        bool expected;
    };
    const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "selected " << c.selected << " hmd " << c.hmdPresent);
        if (c.selected) {
            sim::RuntimeSettings settings;
            settings.hmdPresent = c.hmdPresent;
            sim::select(settings);
        } else {
            sim::selectNone();
        }
        auto input = makeInput();
        EXPECT_EQ(input->isAvailable(), c.expected);
        EXPECT_FALSE(input->isInitialized());
        EXPECT_EQ(input->getRuntimeName(), "OpenVR (SteamVR)");
    }
}

// ---------------------------------------------------------------------------
// dispatchVREvent with test seams

struct RecordingSeams final : IVRSystemSeam, IEventSink {
    void acknowledgeQuitExiting() override { calls.push_back("ack"); }
    void emit(VREventKind kind) override {
        calls.push_back("emit " + std::to_string(static_cast<int>(kind)));
    }
    std::vector<std::string> calls;
};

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
        dispatchVREvent(seams, seams, c.type);
        EXPECT_EQ(seams.calls, c.expected);
    }
}

TEST(DispatchVREvent, QuitWithoutSystemInterfaceOnlyRaisesQuitRequested) {
    sim::select(sim::RuntimeSettings{});
    OpenVRInput input;
    std::vector<VREventKind> seen;
    input.setEventCallback([&](const VREvent& event) { seen.push_back(event.kind); });

    OpenVRInput::VRSystemAdapter noSystem(nullptr);
    OpenVRInput::EventSinkAdapter sink(input);
    dispatchVREvent(noSystem, sink, 700);

    EXPECT_EQ(seen, std::vector<VREventKind>{VREventKind::QuitRequested});
    EXPECT_EQ(countCalls("acknowledgeQuitExiting"), 0u);
    sim::selectNone();
}

// ---------------------------------------------------------------------------
// StubVRInput

TEST(StubVRInput, InitialisesWithoutRuntimeAndRaisesNothing) {
    sim::select(sim::RuntimeSettings{});
    test::LogCapture log;
    auto input = createStubVRInput();
    int callbacks = 0;
    input->setEventCallback([&](const VREvent&) { ++callbacks; });

    EXPECT_FALSE(input->isInitialized());
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(input->isInitialized());
    EXPECT_FALSE(input->isAvailable());
    input->pollEvents();
    input->shutdown();
    EXPECT_FALSE(input->isInitialized());

    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(input->getRuntimeName(), "Stub VR Runtime");
    EXPECT_EQ(input->getLastError(), "");
    EXPECT_TRUE(log.contains(LogLevel::Info, "Initializing VR input (stub implementation)"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "Shutting down VR input (stub)"));
    EXPECT_TRUE(vrruntime::sim::recordedCalls().empty());
    sim::selectNone();
}

} // namespace
} // namespace tessun::steamvr
