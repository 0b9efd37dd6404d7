#include "apps/TessunApp.h"
