# fuzz.cmake - libFuzzer targets (fuzz/fuzz_*.cpp), built only with clang and
# -DKOSCHED_FUZZ=ON, in a build of their own (scripts/fuzz.sh):
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -DKOSCHED_FUZZ=ON -DKOSCHED_SANITIZE=ON
# The library's and the tools library's objects get coverage instrumentation,
# each target links libFuzzer and the static test library (which reaches the
# test seams).
option(KOSCHED_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT KOSCHED_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "KOSCHED_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++): no fuzz targets")
  return()
endif()

target_compile_options(kosched_objects PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(kosched_tools PRIVATE -fsanitize=fuzzer-no-link)

file(GLOB KOSCHED_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
add_custom_target(kosched_fuzz)
foreach(source ${KOSCHED_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE kosched_testlib)
  # The .reg reader is the tools library's (before the test library, whose
  # functions it calls).
  if(name STREQUAL "fuzz_regfile")
    target_link_libraries(${name} PRIVATE kosched_tools kosched_testlib)
  endif()
  add_dependencies(kosched_fuzz ${name})
endforeach()
