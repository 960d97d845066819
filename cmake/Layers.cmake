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

# The sanitized build compiles the engine's libraries at -O1, AddressSanitizer's usual level: its
# tests spend nearly all their time in them, about three times as long at -O0. Both sanitizers
# still instrument every access and operation the code keeps, and the Debug build type keeps
# assertions on. The test programs stay at the build type's level (-O0), the mirror of the
# optimised build in vq_test_dir.
function(vq_engine_library target)
  if(VQ_SANITIZE)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# vq_layer(<name> [DIR <dir>] [SANITIZED_AT_O0] DEPS ...): the layer's sources are core/<dir>/
# (default: core/<name>/). SANITIZED_AT_O0 keeps the layer at the sanitized build's -O0.
function(vq_layer name)
  cmake_parse_arguments(L "SANITIZED_AT_O0" "DIR" "DEPS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${name})
  endif()
  # A layer may keep a concept group in a subdirectory (core/frontend/json_schema/).
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/${L_DIR}/*.cpp)
  if(_srcs)
    add_library(vq_${name} STATIC ${_srcs})
    vq_warnings(vq_${name})
    if(NOT L_SANITIZED_AT_O0)
      vq_engine_library(vq_${name})
    endif()
    target_include_directories(vq_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vq_${name} PUBLIC ${L_DEPS})
  else()
    add_library(vq_${name} INTERFACE)
    target_include_directories(vq_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vq_${name} INTERFACE ${L_DEPS})
  endif()
  set_property(GLOBAL PROPERTY VQ_LAYER_DIR_${name} ${L_DIR})
  # What the include check reads: the layer, its folder and the layers it links.
  set(_layer_deps)
  foreach(dep IN LISTS L_DEPS)
    if(dep MATCHES "^vq_(.+)$")
      list(APPEND _layer_deps ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(REPLACE ";" "," _layer_deps "${_layer_deps}")
  set_property(GLOBAL APPEND PROPERTY VQ_LAYER_TABLE "${name}:${L_DIR}:${_layer_deps}")
  set(VQ_LAYERS ${VQ_LAYERS} vq_${name} PARENT_SCOPE)
  set(VQ_LAYER_NAMES ${VQ_LAYER_NAMES} ${name} PARENT_SCOPE)
endfunction()

# Fails the build when a file of a layer includes a header of a layer it does not link, directly
# or through the layers it links. Every layer waits for the check, so no layer builds on a wrong
# arrow; the check runs again whenever a file of core/ changes.
function(vq_layer_include_check)
  get_property(_table GLOBAL PROPERTY VQ_LAYER_TABLE)
  string(REPLACE ";" "\n" _lines "${_table}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layer_table.txt CONTENT "${_lines}\n")
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/*.cpp
    ${PROJECT_SOURCE_DIR}/core/*.hpp)
  set(_stamp ${PROJECT_BINARY_DIR}/layer_includes.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DVQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DVQ_LAYER_TABLE=${PROJECT_BINARY_DIR}/layer_table.txt
      -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${_files} ${PROJECT_BINARY_DIR}/layer_table.txt
      ${PROJECT_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake
    COMMENT "Checking that each engine layer includes only the layers it links"
    VERBATIM)
  add_custom_target(vq_layer_includes ALL DEPENDS ${_stamp})
  get_property(_table GLOBAL PROPERTY VQ_LAYER_TABLE)
  foreach(entry IN LISTS _table)
    string(REGEX REPLACE ":.*" "" _name "${entry}")
    add_dependencies(vq_${_name} vq_layer_includes)
  endforeach()
endfunction()

# One test binary per source directory; every test runs as its own process.
# A test named *_alone_test.cpp replaces process-wide functions (the global allocation functions,
# say); it gets a binary of its own, test_<name>_<stem>, so that every other test of the directory
# keeps the sanitizer's own versions of them.
function(vq_test_dir name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(_alone ${_srcs})
  list(FILTER _alone INCLUDE REGEX "_alone_test\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "_alone_test\\.cpp$")
  foreach(src IN LISTS _alone)
    get_filename_component(_stem ${src} NAME_WE)
    string(REGEX REPLACE "_alone_test$" "" _stem ${_stem})
    vq_test_binary(${name}_${_stem} ${src} ${ARGN})
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  vq_test_binary(${name} "${_srcs}" ${ARGN})
endfunction()

function(vq_test_binary name srcs)
  add_executable(test_${name} ${srcs})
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
  get_property(_dir GLOBAL PROPERTY VQ_LAYER_DIR_${name})
  vq_test_dir(${name} tests/core/${_dir} vq_${name})
endfunction()
