// Everything of logging in one include, for the code that builds and installs
// loggers (the process entry) and for tests. Code that only logs includes Log.h.
#pragma once

#include "common/Log.h"
#include "common/LogInterfaces.h"
#include "common/LogOutputs.h"
#include "common/LoggerSlot.h"
