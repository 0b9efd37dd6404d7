// Compile-time configuration of the Dear ImGui build that the window tests
// link: a failed IM_ASSERT (an unbalanced push and pop among them) fails the
// running test instead of being compiled out.
#pragma once

namespace tessun::test {
void imguiAssertFailed(const char* expression, const char* file, int line);
} // namespace tessun::test

#define IM_ASSERT(_EXPR)                                                                                     \
    do {                                                                                                     \
        if (!(_EXPR)) {                                                                                      \
            ::tessun::test::imguiAssertFailed(#_EXPR, __FILE__, __LINE__);                                   \
        }                                                                                                    \
    } while (0)
