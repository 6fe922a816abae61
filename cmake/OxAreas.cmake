# One static library per folder of the tree, in layers: a library may depend
# only on libraries of its own or a lower layer that are declared before it,
# so the link graph has no cycles and points down. scripts/check-layers holds
# the includes of every file to the same declarations.
#   ox_area(<name> LAYER <n> DIR <folder> [RECURSE] [DEPS ...])
# RECURSE takes the .cpp files of the folder's subfolders too (a folder whose
# subfolders are parts of it, such as config/migrations or api/rest).
set_property(GLOBAL PROPERTY OX_AREA_LIBS "")

function(ox_area name)
  cmake_parse_arguments(A "RECURSE;INTERFACE" "DIR;LAYER;HEADER" "DEPS" ${ARGN})
  if(NOT DEFINED A_LAYER)
    message(FATAL_ERROR "${name}: LAYER is required")
  endif()
  set(deps)
  foreach(d ${A_DEPS})
    if(d MATCHES "^ox_")
      get_property(dl GLOBAL PROPERTY OX_LAYER_${d})
      if(dl STREQUAL "")
        message(FATAL_ERROR "${name} depends on ${d}, which is not declared before it")
      endif()
      if(dl GREATER A_LAYER)
        message(FATAL_ERROR "${name} (layer ${A_LAYER}) depends on ${d} of the higher layer ${dl}")
      endif()
    endif()
    if(TARGET ${d} OR NOT d MATCHES "^ox_")
      list(APPEND deps ${d})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY OX_LAYER_${name} ${A_LAYER})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${deps})
    return()
  endif()
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${A_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${deps})
  if(name STREQUAL "ox_base")
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
  else()
    target_precompile_headers(${name} REUSE_FROM ox_base)
  endif()
  set_property(GLOBAL APPEND PROPERTY OX_AREA_LIBS ${name})
endfunction()

# One test executable per area: tests/<dir>/**/*.cpp, linked with the area's
# libraries and the shared test support.
function(ox_tests name)
  cmake_parse_arguments(A "" "" "DIRS;FILES;DEPS" ${ARGN})
  set(srcs ${A_FILES})
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(deps)
  foreach(d ${A_DEPS})
    if(TARGET ${d} OR NOT d MATCHES "^ox_")
      list(APPEND deps ${d})
    endif()
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ox_test_support ${deps} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM ox_test_support)
  # Test files share most of their headers (gtest, the engine, the fixtures),
  # so compiling them a few at a time parses those headers far less often.
  # Helpers in a test file's anonymous namespace must therefore have names
  # that no other test file of the same executable uses. The files below
  # each carry their own copy of a helper or constant that a neighbour has
  # under the same name, and compile on their own.
  set(apart
    tests/devices/device_ops_test.cpp tests/devices/io_plan_test.cpp tests/devices/io_write_test.cpp
    tests/devices/variables_edit_test.cpp tests/devices/variables_table_test.cpp tests/devices/variables_test.cpp
    tests/drivers/manager_test.cpp tests/drivers/simulator_test.cpp
    tests/drivers/modbus/fault_test.cpp tests/drivers/modbus/transport_test.cpp
    tests/e2e/devices_api_e2e_test.cpp tests/e2e/devices_e2e_test.cpp tests/e2e/realtime_e2e_test.cpp
    tests/e2e/tags_batch_e2e_test.cpp tests/e2e/tags_e2e_test.cpp)
  foreach(f ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel IN_LIST apart)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OX_BINARY_DIR=${CMAKE_BINARY_DIR};OX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
