# BLAKE3 is built from the official C sources that Debian installs with librust-blake3-dev;
# nothing of it is copied into this tree.
set(VQ_BLAKE3_DIR "" CACHE PATH "Folder holding blake3.c and blake3.h")
if(NOT VQ_BLAKE3_DIR)
  file(GLOB _vq_blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _vq_blake3_candidates)
  list(REVERSE _vq_blake3_candidates)
  list(GET _vq_blake3_candidates 0 _vq_blake3_first)
  set(VQ_BLAKE3_DIR "${_vq_blake3_first}" CACHE PATH "Folder holding blake3.c and blake3.h" FORCE)
endif()
if(NOT EXISTS "${VQ_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev or set VQ_BLAKE3_DIR)")
endif()

set(_vq_blake3_sources
  ${VQ_BLAKE3_DIR}/blake3.c ${VQ_BLAKE3_DIR}/blake3_dispatch.c ${VQ_BLAKE3_DIR}/blake3_portable.c)
set(_vq_blake3_defs)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND UNIX)
  # The unix assembly of each SIMD level; the dispatcher picks one at run time.
  list(APPEND _vq_blake3_sources
    ${VQ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${VQ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${VQ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${VQ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  list(APPEND _vq_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
add_library(blake3 STATIC ${_vq_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${VQ_BLAKE3_DIR})
target_compile_definitions(blake3 PRIVATE ${_vq_blake3_defs})
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
