# cmake -DVQ_SOURCE_DIR=<repo> -DVQ_LAYER_TABLE=<file> -P CheckLayerIncludes.cmake
#
# Every file of an engine layer (core/<dir>/) may include headers of its own layer and of the
# layers it links, directly or through them; an include of any other core/ header is a wrong arrow
# and fails the check. The table has one line per layer, "name:dir:dep,dep", lowest first (what
# vq_layer records). A file belongs to the layer with the longest folder that holds it, so a layer
# kept in a sub-folder of another folder (core/structured/plan/) is told apart from its neighbours.
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${VQ_LAYER_TABLE} _lines)
set(_names)
foreach(line IN LISTS _lines)
  if(NOT line MATCHES "^([^:]+):([^:]+):(.*)$")
    continue()
  endif()
  set(_name ${CMAKE_MATCH_1})
  list(APPEND _names ${_name})
  set(_dir_${_name} ${CMAKE_MATCH_2})
  string(REPLACE "," ";" _deps_${_name} "${CMAKE_MATCH_3}")
endforeach()

# Layers come lowest first, so the reach of every dependency is known before its users'.
foreach(name IN LISTS _names)
  set(_reach_${name} ${name})
  foreach(dep IN LISTS _deps_${name})
    list(APPEND _reach_${name} ${_reach_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES _reach_${name})
endforeach()

# The layer owning `path` (relative to core/), or "" when no layer does.
function(owner path out)
  set(best "")
  set(best_len 0)
  foreach(name IN LISTS _names)
    set(dir "${_dir_${name}}/")
    string(LENGTH "${dir}" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL dir AND len GREATER best_len)
      set(best ${name})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(_faults)
file(GLOB_RECURSE _files RELATIVE ${VQ_SOURCE_DIR}/core ${VQ_SOURCE_DIR}/core/*.cpp
  ${VQ_SOURCE_DIR}/core/*.hpp)
foreach(file IN LISTS _files)
  owner("${file}" layer)
  if(layer STREQUAL "")
    continue()
  endif()
  file(STRINGS ${VQ_SOURCE_DIR}/core/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"core/([^\"]*)\".*$" "\\1" target "${line}")
    owner("${target}" target_layer)
    if(target_layer STREQUAL "" OR target_layer IN_LIST _reach_${layer})
      continue()
    endif()
    list(APPEND _faults
      "core/${file} (layer ${layer}) includes core/${target} (layer ${target_layer})")
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "includes against the layer order:\n  ${_text}")
endif()
