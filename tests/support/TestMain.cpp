// Entry point of every test executable.
//
// Under Wine a process that dies of an unhandled exception can end with exit
// status 0, which would let a crashing test pass. The filter installed here
// reports the exception and ends the process with a fixed non-zero code
// (below 256, since only the low byte of an exit code survives).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr UINT kCrashExitCode = 86;

LONG WINAPI failOnUnhandledException(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    const void* where = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionAddress : nullptr;
    std::fprintf(stderr, "\nUnhandled exception 0x%08lx at %p: test process aborted\n",
                 static_cast<unsigned long>(code), where);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Tells scripts/wine-test.sh that the program started: a run that ended
// before this is started again there.
void markStarted() {
    const char* path = std::getenv("TESSUN_TEST_STARTED_FILE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

} // namespace

int main(int argc, char** argv) {
    markStarted();
    SetUnhandledExceptionFilter(failOnUnhandledException);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
