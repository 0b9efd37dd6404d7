// Texts of the system's error codes, for log messages.
#pragma once

#include <string>

namespace tessun::common {

// The system's message for a Win32 error code (as GetLastError returns it), in
// UTF-8 and without the trailing line end; "system error <code>" when the
// system has no text for it.
std::string systemErrorText(unsigned long code);

} // namespace tessun::common
