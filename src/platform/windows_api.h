// The Windows API as the platform layer includes it: the lean header,
// without the min and max macros that would break the standard library.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
