# Helpers that give every target of ours the same shape: sources picked up from one folder, the
# engine folder as include root, and warnings as errors on our own code only.

set(KESTRIO_WARNINGS -Wall -Wextra -Werror)

function(kestrio_warnings target)
  target_compile_options(${target} PRIVATE ${KESTRIO_WARNINGS})
endfunction()

# kestrio_module(<target> <folder> [DEPS ...])
# One static library per engine folder; the .cpp files in it and its subfolders are its sources.
function(kestrio_module target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    # A layer whose first module has not landed yet still links, so its dependents build.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  kestrio_warnings(${target})
endfunction()

# kestrio_tests(<folder> LABEL <label> [DEPS ...])
# One test program per test folder; every *_test.cpp file in it or below is compiled in.
function(kestrio_tests folder)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${folder}")
  add_executable(${name} ${sources})
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/main/test_main.cpp)
  target_link_libraries(${name} PRIVATE kestrio_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  kestrio_warnings(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
