# Included before the libraries when QV_FUZZ is on: the clang build that
# serves both the fuzz runs and the sanitizer pass of the tests. Every
# library, program and test carries the address and undefined-behaviour
# checks; only the fuzz targets (fuzz/CMakeLists.txt) add the fuzzer's
# instrumentation and driver.
# Without the vptr check: a test that uses up every file descriptor makes
# UBSan's own memory probe (a pipe) fail, which it reports as a bad vptr of
# std::cerr.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()
add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Line tables are all the debug information this tree's readers need: the
# sanitizers' reports and the fuzzers' stacks name file and line from them.
# Full debug information would cost about a tenth more of the tree's
# compile time, and more of its links'.
# -O1, AddressSanitizer's usual level, rather than -O2: the checks' code is
# optimised enough for the pass to run at speed, and the tree's units
# compile in about a seventh less time (-O0 would save more, but under it
# some tests that stop a download midway no longer catch it midway).
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-gline-tables-only\\2"
         CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-O2( |$)" "\\1-O1\\2"
         CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()
