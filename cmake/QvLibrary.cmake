# qv_library(<target> [DEPS <targets...>] [EXTRA_SOURCES <files...>] [EXCLUDE <names...>])
# A static library made of every .cpp of the calling folder but the EXCLUDE'd
# ones (a program's own main, for one). Headers are
# included as "<folder>/<name>.h" from the source root.
function(qv_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(name IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  if(NOT sources)
    # A folder whose code has not landed yet still gives a library to link.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${empty} "")
    set(sources ${empty})
  endif()
  add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# The tests run the machine's own tools, those the dependencies install,
# whatever the caller's PATH holds first (a Python of the user's, a shim).
set(QV_TEST_PATH "PATH=set:/usr/sbin:/usr/bin:/sbin:/bin")

# qv_test_debug_info(<target>): the test programs' own code carries line
# tables and function names only (-g1 in GCC, the same in clang): enough for
# a debugger's backtrace and file:line, and a quarter less of their compile
# time than full debug information, which no test reads. In the optimised
# build types it is compiled with -Og besides: the tests' code is run once
# per run and waits on servers and tools, so -O2's inlining buys nothing
# there and costs a quarter of the test units' compile time; the libraries
# and the installer program they test keep the build type's optimisation.
# In the sanitizer tree (QV_FUZZ) the tests' code is not optimised at all
# (clang's -Og is its -O1): with the checks' code that halves its compile
# time, and the libraries under test keep the tree's -O1.
function(qv_test_debug_info target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND NOT QV_FUZZ)
    target_compile_options(${target} PRIVATE -g1)
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    if(QV_FUZZ)
      target_compile_options(${target} PRIVATE -O0)
    else()
      target_compile_options(${target} PRIVATE -Og)
    endif()
  endif()
endfunction()

# qv_test_precompiled_headers(<target>): the test code's units compile
# against one precompiled header of what nearly all of them include
# (GoogleTest, the standard library's containers and streams, Boost.Format
# and the project's lowest, widest headers), built once for the tree
# (qv_test_pch) and reused by every test program of the plain tree:
# parsing those headers is about a third of a test unit's compile time.
# Every unit still includes what it uses; QV_PRECOMPILED_HEADERS=OFF builds
# without, which shows a missing include. The owner has the test code's
# flags and the definitions every test target shares (the test support's
# libraries and GoogleTest's), which GCC requires of a reuse.
# GCC only: CMake hands clang its precompiled header as -Xclang arguments,
# whose absolute paths ccache does not make relative, so a copy of the tree
# (.ci/run's) would miss every test unit of the sanitizer tree in a warm
# cache.
function(qv_test_precompiled_headers target)
  if(NOT QV_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET qv_test_pch)
    # A program, as its users are: GCC takes a precompiled header only
    # into units of the same code model (-fPIE, not a library's -fPIC).
    set(source ${CMAKE_BINARY_DIR}/qv_test_pch.cpp)
    file(WRITE ${source} "int main() { return 0; }\n")
    add_executable(qv_test_pch ${source})
    target_include_directories(qv_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qv_test_pch PRIVATE qv_system qv_common GTest::gtest Boost::filesystem)
    qv_test_debug_info(qv_test_pch)
    target_precompile_headers(qv_test_pch PRIVATE
      <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <fstream>
      <functional> <map> <memory> <set> <sstream> <string> <thread> <vector>
      <fcntl.h> <signal.h> <sys/stat.h> <sys/types.h> <sys/wait.h> <unistd.h>
      <boost/format.hpp> <gtest/gtest.h>
      <common/error.h> <common/log.h> <common/stop.h> <messages/messages.h>
      <system/options.h> <system/progress.h> <system/utils.h>
      <packages/package.h> <packages/repository.h>
      <tests/support/test_support.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  # ccache caches a precompiled header and its users only when told that
  # the header's definitions and time macros are the build's own and that
  # its fresh file times are expected; no test code reads the time macros.
  # The rest of the tree (the installer's build date) keeps them exact.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
    set_property(TARGET ${target} qv_test_pch PROPERTY CXX_COMPILER_LAUNCHER env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# qv_test_paths(<target> <MACRO> <path> [<MACRO> <path>...]): the test
# code names a place of the trees by a macro (QV_SOURCE_DIR, QV_SAMPLE_..., as
# tests/support/tree_paths.h lists them), which stands for a constant that
# one unit of the program, written by the build (generator expressions
# allowed), holds. The paths stay out of the other units' compile lines:
# those compile the same in every checkout, and a copy of the tree (.ci/run's)
# finds them in the compiler cache.
function(qv_test_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(listed ${target} QV_TREE_PATHS)
  if(NOT listed)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_tree_paths.cpp)
    file(GENERATE OUTPUT ${source} CONTENT
      "// Made by the build: the places of the trees that ${target} reads.\n#include \"tests/support/tree_paths.h\"\n\n$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},QV_TREE_PATHS>>,$<SEMICOLON>\n>$<SEMICOLON>\n")
    target_sources(${target} PRIVATE ${source})
    set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs macro path)
    string(REGEX REPLACE "^QV_" "" variable ${macro})
    string(TOLOWER ${variable} variable)
    target_compile_definitions(${target} PRIVATE ${macro}=testsupport::tree::${variable})
    set_property(TARGET ${target} APPEND PROPERTY QV_TREE_PATHS
      "const char* const testsupport::tree::${variable} = R\"qvpath(${path})qvpath\"")
  endwhile()
endfunction()

# qv_test_batches(<out-var> <target> <sources...> [ALONE <names...>]): the
# units a test program compiles: its test units eight at a time, each eight
# included by one unit the build writes (QV_TEST_BATCHES, on by default).
# Test units share most of what they include and instantiate (GoogleTest's
# assertions, the standard library's strings and streams, the project's
# fixtures): compiled together, they cost a half or less of what they cost
# one by one, in both trees. Every test unit wraps its own code in a
# namespace named after the file (inside an unnamed one, as the tests'
# classes have no use outside their unit), so its local names never meet
# another unit's; what GoogleTest must find beside a type of the global
# namespace (a PrintTo) stays outside.
# ALONE: units that must stay units of their own (one that replaces the
# global operator new, one whose includes must come first).
# The written units include their sources by their path below the source
# root, so they compile the same in every checkout and a copy of the tree
# (.ci/run's) finds them in the compiler cache. A unit missing an include
# may compile in a batch: QV_TEST_BATCHES=OFF (with
# QV_PRECOMPILED_HEADERS=OFF) compiles each on its own and shows it.
function(qv_test_batches out target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  if(NOT QV_TEST_BATCHES)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(units)
  set(members)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    if(name IN_LIST ARG_ALONE)
      list(APPEND units ${source})
    else()
      list(APPEND members ${source})
    endif()
  endforeach()
  set(index 0)
  set(start 0)
  list(LENGTH members count)
  while(start LESS count)
    list(SUBLIST members ${start} 8 batch)
    math(EXPR start "${start} + 8")
    list(LENGTH batch size)
    if(size EQUAL 1)
      list(APPEND units ${batch})
    else()
      set(content "// Made by the build: test units of ${target} compiled as one.\n")
      foreach(member IN LISTS batch)
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${member})
        string(APPEND content "#include \"${path}\"\n")
      endforeach()
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
    endif()
  endwhile()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# qv_test_suite(<name> DEPS <targets...> [ALONE <names...>])
# One test program per test folder, made of every *_test.cpp in it, compiled
# in batches (qv_test_batches, which ALONE goes to).
# COST: what ctest -j weighs the suite's tests by (the higher first) on a
# tree that has no measured times yet, so the long ones do not start last.
function(qv_test_suite name)
  cmake_parse_arguments(ARG "" "COST" "DEPS;ALONE" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  qv_test_batches(units ${name} ${sources} ALONE ${ARG_ALONE})
  add_executable(${name} ${units})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_testsupport GTest::gtest GTest::gtest_main)
  qv_test_debug_info(${name})
  qv_test_precompiled_headers(${name})
  qv_test_paths(${name} QV_TEST_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data QV_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  # Temporary files of the tests live under the build tree, never in the
  # machine's /tmp, and stay visible to children that mount a private /tmp.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/testtmp)
  # The time-outs only catch a hung test: a busy machine may be many times
  # slower than an idle one, and the tests' own waits fail first.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 1200 COST ${ARG_COST} ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/testtmp"
    ENVIRONMENT_MODIFICATION "${QV_TEST_PATH}")
endfunction()
