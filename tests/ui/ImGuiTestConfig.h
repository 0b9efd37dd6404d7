// Compile-time configuration of the Dear ImGui build that the window tests
// link: a failed IM_ASSERT (an unbalanced push and pop among them) fails the
// running test instead of being compiled out.
#pragma once

namespace tessun::uitest {
void imguiAssertFailed(const char* expression, const char* file, int line);
} // namespace tessun::uitest

#define IM_ASSERT(_EXPR)                                                                                     \
    do {                                                                                                     \
        if (!(_EXPR)) {                                                                                      \
            ::tessun::uitest::imguiAssertFailed(#_EXPR, __FILE__, __LINE__);                                 \
        }                                                                                                    \
    } while (0)
