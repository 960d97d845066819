#pragma once
// `VQ_FORCE_INLINE`: forced inlining for the few hot helpers whose call cost shows on the per-byte
// and per-edge paths. Only optimised builds force it: an unoptimised or sanitized build would
// otherwise copy each helper's instrumented body into every caller, which doubles the compile
// time of the files that step bytes and buys nothing there.

#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
#define VQ_FORCE_INLINE [[gnu::always_inline]]
#else
#define VQ_FORCE_INLINE
#endif
