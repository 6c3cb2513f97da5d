// What the processor offers beyond the instructions the build may assume, asked once
// at run time, for the few loops that have a wider form.
//
// Threading: any thread; the first call asks the processor, later calls read the answer.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define TAVIK_HAVE_AVX2_PATHS 1
#endif

namespace tavik::cpu {

#if TAVIK_HAVE_AVX2_PATHS
inline bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace tavik::cpu
