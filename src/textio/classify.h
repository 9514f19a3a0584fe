// Finding two bytes among 64 at once: the step every pass of the scanner
// and the readers takes over the input. The portable way uses SSE2 (part of
// every x86-64 processor) or plain C++ elsewhere; where the processor has
// AVX2, a wider way is chosen once, when the program starts, and a pass
// reads the choice once before its loop.
#pragma once

#include <cstdint>

// The positions of two bytes among 64, one bit per byte (bit i: byte i).
struct ByteMasks {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Classifies the 64 bytes at `p` (all readable) against `a` and `b`.
using Classify64 = ByteMasks (*)(const char* p, char a, char b);

// The portable way.
ByteMasks classify64_portable(const char* p, char a, char b);
// The AVX2 way; call it only where wide_classify_available().
ByteMasks classify64_wide(const char* p, char a, char b);
// Whether this build and this processor can run classify64_wide.
bool wide_classify_available();

// The way a scan takes unless told otherwise: the wide one where available.
// (Tests scan with classify64_portable to try the other way; the blocks
// found keep the way they were scanned with, and every later pass over
// their rows takes it too.)
Classify64 classify64_for_pass();
