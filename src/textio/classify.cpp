/*
 * Compares 64 bytes with two wanted bytes and returns one 64-bit mask for each. Both ways do this
 * in chunks, shifting each chunk's bits to its place in the mask, so they give equal results.
 * classify64_for_pass returns a pointer to the AVX2 way when the processor has it and to the
 * portable one otherwise.
 */
#include "textio/classify.h"

#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define NATJOIN_SSE2 1
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define NATJOIN_AVX2 1
#endif

ByteMasks classify64_portable(const char* p, char a, char b) {
  ByteMasks m;
#ifdef NATJOIN_SSE2
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::ptrdiff_t{16} * i));
    // Equal bytes become all ones and movemask gathers their top bits, so a match at byte 5 of
    // chunk 2 ends up as bit 37.
    const auto x = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, va)));
    const auto y = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vb)));
    m.first |= std::uint64_t{x} << (16 * i);
    m.second |= std::uint64_t{y} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    m.first |= std::uint64_t{p[i] == a} << i;
    m.second |= std::uint64_t{p[i] == b} << i;
  }
#endif
  return m;
}

#ifdef NATJOIN_AVX2
// The attribute enables AVX2 for this function alone, so the rest of the file still runs on
// processors without it.
__attribute__((target("avx2"))) ByteMasks classify64_wide(const char* p, char a, char b) {
  ByteMasks m;
  const __m256i va = _mm256_set1_epi8(a);
  const __m256i vb = _mm256_set1_epi8(b);
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::ptrdiff_t{32} * i));
    // The cast to unsigned matters: a match at byte 31 sets the int's sign bit, which widening
    // would spread over the upper 32 bits.
    const auto x = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, va)));
    const auto y = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, vb)));
    m.first |= std::uint64_t{x} << (32 * i);
    m.second |= std::uint64_t{y} << (32 * i);
  }
  return m;
}

bool wide_classify_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}
#else
ByteMasks classify64_wide(const char* p, char a, char b) { return classify64_portable(p, a, b); }
bool wide_classify_available() { return false; }
#endif

Classify64 classify64_for_pass() { return wide_classify_available() ? classify64_wide : classify64_portable; }
