# One static library per engine layer (core/<name>/*.cpp), so a layer and its tests build
# without the layers above it.
set(VQ_LAYERS)
set(VQ_LAYER_NAMES)

function(vq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12 at -O3 reports impossible overlaps inside libstdc++'s own string concatenation
  # (-Wrestrict false positives); keep the warning visible but do not fail the build on it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()

function(vq_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  # A layer may keep a concept group in a subdirectory (core/frontend/json_schema/).
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/${name}/*.cpp)
  if(_srcs)
    add_library(vq_${name} STATIC ${_srcs})
    vq_warnings(vq_${name})
    target_include_directories(vq_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vq_${name} PUBLIC ${L_DEPS})
  else()
    add_library(vq_${name} INTERFACE)
    target_include_directories(vq_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vq_${name} INTERFACE ${L_DEPS})
  endif()
  set(VQ_LAYERS ${VQ_LAYERS} vq_${name} PARENT_SCOPE)
  set(VQ_LAYER_NAMES ${VQ_LAYER_NAMES} ${name} PARENT_SCOPE)
endfunction()

# The compile options every test program shares.
function(vq_test_options target)
  vq_warnings(${target})
  # The optimised build tests the engine's optimised libraries; the test programs themselves gain
  # nothing from -O3 and their compile is most of the build's time.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  target_compile_definitions(${target} PRIVATE
    VQ_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
endfunction()

# GoogleTest and the standard headers most test files include, parsed once per build tree instead
# of once per test file (that parse was about a third of a test file's compile). The header is
# built by a program of its own with the test programs' flags (-fPIE included). Not under a
# compiler launcher: ccache cannot cache a compile that reads a precompiled header, and caching
# saves more.
function(vq_test_precompiled_header target)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    return()
  endif()
  if(NOT TARGET test_pch_anchor)
    add_executable(test_pch_anchor ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
    vq_test_options(test_pch_anchor)
    target_link_libraries(test_pch_anchor PRIVATE GTest::gtest GTest::gtest_main)
    target_precompile_headers(test_pch_anchor PRIVATE <gtest/gtest.h> <algorithm> <cstdint>
      <expected> <filesystem> <fstream> <map> <memory> <optional> <random> <string> <string_view>
      <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM test_pch_anchor)
endfunction()

# One test binary per source directory; every test runs as its own process.
function(vq_test_dir name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  vq_test_options(test_${name})
  vq_test_precompiled_header(test_${name})
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

function(vq_layer_tests name)
  vq_test_dir(${name} tests/core/${name} vq_${name})
endfunction()
