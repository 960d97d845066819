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

# One test binary per source directory; every test runs as its own process.
function(vq_test_dir name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  vq_warnings(test_${name})
  # The optimised build tests the engine's optimised libraries; the test programs themselves gain
  # nothing from -O3 and their compile is most of the build's time.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(test_${name} PRIVATE -O1)
  endif()
  target_link_libraries(test_${name} PRIVATE ${ARGN} vq_test_fixtures GTest::gtest GTest::gtest_main
    GTest::gmock)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

function(vq_layer_tests name)
  vq_test_dir(${name} tests/core/${name} vq_${name})
endfunction()
