# windows.cmake - the 32-bit Windows build (mingw-w64 i686, see
# cmake/mingw-i686.cmake): KoSched.dll from the core over the real Windows
# services, a test build of the same core with the test seams, the behaviour
# tests against it, the Windows platform tests, the export table check and a
# client program that loads the DLL. Programs run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.

enable_testing()

set(KOSCHED_WIN32_DIR ${PROJECT_SOURCE_DIR}/src/platform/win32)
# Everything lands in one folder, so that programs find KoSched.dll beside them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# No runtime DLL of the compiler beside ours: libgcc, libstdc++ and winpthread
# are linked in, the C runtime is the system's msvcrt.
set(KOSCHED_WIN32_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

set(KOSCHED_WIN32_PLATFORM_SOURCES
  ${KOSCHED_WIN32_DIR}/guard.cpp
  ${KOSCHED_WIN32_DIR}/deletetree.cpp
  ${KOSCHED_WIN32_DIR}/layout.cpp)

# --- KoSched.dll: no seams --------------------------------------------------------
add_library(KoSched SHARED
  ${KOSCHED_CORE_SOURCES}
  ${KOSCHED_WIN32_PLATFORM_SOURCES}
  ${KOSCHED_WIN32_DIR}/dllmain.cpp
  ${KOSCHED_WIN32_DIR}/KoSched.def)
target_include_directories(KoSched
  PUBLIC ${PROJECT_SOURCE_DIR}/include
  PRIVATE ${PROJECT_SOURCE_DIR}/src ${KOSCHED_WIN32_DIR})
set_target_properties(KoSched PROPERTIES PREFIX "" OUTPUT_NAME KoSched IMPORT_PREFIX "lib")
target_link_options(KoSched PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME} -Wl,--no-undefined -Wl,--kill-at)
target_link_libraries(KoSched PRIVATE advapi32 user32 kernel32)

# The import library for programs that link KoSched.dll: made from the .def
# file, it resolves the decorated stdcall names a caller's compiler emits
# (_KoSchedCreateApp@8) to the undecorated exports.
find_program(KOSCHED_DLLTOOL NAMES ${KOSCHED_MINGW_PREFIX}-dlltool REQUIRED)
set(KOSCHED_IMPORT_LIBRARY ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libKoSched.a)
add_custom_command(TARGET KoSched POST_BUILD
  COMMAND ${KOSCHED_DLLTOOL} -k -d ${KOSCHED_WIN32_DIR}/KoSched.def -D KoSched.dll
          -l ${KOSCHED_IMPORT_LIBRARY}
  BYPRODUCTS ${KOSCHED_IMPORT_LIBRARY}
  VERBATIM)
add_library(kosched_import INTERFACE)
target_link_libraries(kosched_import INTERFACE ${KOSCHED_IMPORT_LIBRARY})
target_include_directories(kosched_import INTERFACE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(kosched_import KoSched)

# --- The test build: the same core with the seams of seams.cpp --------------------
add_library(kosched_testlib STATIC
  ${KOSCHED_CORE_SOURCES}
  ${KOSCHED_WIN32_PLATFORM_SOURCES}
  ${KOSCHED_WIN32_DIR}/seams.cpp)
target_compile_definitions(kosched_testlib PUBLIC KOSCHED_TEST_SEAMS)
target_include_directories(kosched_testlib PUBLIC
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/src
  ${KOSCHED_WIN32_DIR})
target_link_libraries(kosched_testlib PUBLIC advapi32 user32 kernel32)

if(NOT KOSCHED_TESTS)
  return()
endif()

# --- GoogleTest, from Debian's sources, with the cross compiler ------------------
set(KOSCHED_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
add_library(kosched_gtest STATIC ${KOSCHED_GTEST_SOURCE}/src/gtest-all.cc)
# A system include, as the installed GoogleTest is on Linux: its macros do not
# trip the tests' warnings.
target_include_directories(kosched_gtest SYSTEM
  PUBLIC ${KOSCHED_GTEST_SOURCE}/include
  PRIVATE ${KOSCHED_GTEST_SOURCE})
target_compile_options(kosched_gtest PRIVATE -w)

# --- The behaviour tests, shared with Linux --------------------------------------
file(GLOB KOSCHED_BEHAVIOUR_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cpp)
file(GLOB KOSCHED_WIN32_PLATFORM_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/platform_*.cpp)

add_library(kosched_testsupport STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/support_common.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/support_win32.cpp)
target_include_directories(kosched_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kosched_testsupport PUBLIC kosched_testlib kosched_gtest)
# Test code calls the registry, the clock and the allocator by their Windows
# names through the same seams as the core of the test build (a planned failure
# hits a test's own RegOpenKeyA too, its keys count as open), just as on Linux,
# where the tests' registry is the platform layer's.
target_compile_options(kosched_testsupport PUBLIC -include ${KOSCHED_WIN32_DIR}/platform.h)

# The tests run in the Wine prefix of this build folder, which
# scripts/test-windows.sh makes afresh (null graphics driver, no display). Its
# registry is one for all tests: they run one at a time.
set(KOSCHED_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
function(kosched_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES
    RESOURCE_LOCK kosched_registry
    TIMEOUT 300
    ENVIRONMENT "${KOSCHED_WINE_ENVIRONMENT}")
endfunction()

# The behaviour tests run twice under Wine. First against the test build, every
# test; that run lists the tests that planned something through a seam. Then
# against KoSched.dll itself, every test of the public API (a file that includes
# no internal header) except those: the shipped DLL has no seams.
set(KOSCHED_SEAM_TESTS_LIST seam-tests.txt)
if(KOSCHED_BEHAVIOUR_TESTS)
  add_executable(kosched_tests ${KOSCHED_BEHAVIOUR_TESTS} ${PROJECT_SOURCE_DIR}/tests/windows/seam_use.cpp)
  target_link_libraries(kosched_tests PRIVATE kosched_testsupport)
  target_link_options(kosched_tests PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME})
  kosched_wine_test(windows_behaviour kosched_tests)
  set_tests_properties(windows_behaviour PROPERTIES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ENVIRONMENT "${KOSCHED_WINE_ENVIRONMENT};KOSCHED_SEAM_TESTS=${KOSCHED_SEAM_TESTS_LIST}"
    FIXTURES_SETUP kosched_seam_list)

  set(KOSCHED_PUBLIC_API_TESTS "")
  foreach(test_source IN LISTS KOSCHED_BEHAVIOUR_TESTS)
    file(READ ${test_source} test_text)
    if(NOT test_text MATCHES "#include \"(frame|store|events|apps|menus)/")
      list(APPEND KOSCHED_PUBLIC_API_TESTS ${test_source})
    endif()
  endforeach()
  if(KOSCHED_PUBLIC_API_TESTS)
    add_library(kosched_testsupport_dll STATIC
      ${PROJECT_SOURCE_DIR}/tests/support/main.cpp
      ${PROJECT_SOURCE_DIR}/tests/support/support_common.cpp
      ${PROJECT_SOURCE_DIR}/tests/support/support_win32.cpp)
    target_include_directories(kosched_testsupport_dll PUBLIC
      ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kosched_testsupport_dll PUBLIC kosched_import kosched_gtest advapi32 user32)
    add_executable(kosched_dll_tests ${KOSCHED_PUBLIC_API_TESTS}
      ${PROJECT_SOURCE_DIR}/tests/windows/dll_seams.cpp)
    target_link_libraries(kosched_dll_tests PRIVATE kosched_testsupport_dll)
    target_link_options(kosched_dll_tests PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME})
    kosched_wine_test(windows_behaviour_dll
      ${PROJECT_SOURCE_DIR}/tests/windows/run-dll-tests.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:kosched_dll_tests> ${CMAKE_BINARY_DIR}/${KOSCHED_SEAM_TESTS_LIST})
    set_tests_properties(windows_behaviour_dll PROPERTIES FIXTURES_REQUIRED kosched_seam_list)
  endif()
endif()

if(KOSCHED_WIN32_PLATFORM_TESTS)
  add_executable(kosched_win32_platform_tests ${KOSCHED_WIN32_PLATFORM_TESTS})
  target_link_libraries(kosched_win32_platform_tests PRIVATE kosched_testsupport)
  target_link_options(kosched_win32_platform_tests PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME})
  kosched_wine_test(windows_platform kosched_win32_platform_tests)
endif()

# --- The shipped DLL itself -------------------------------------------------------
# Its export and import tables, read back from the file.
add_test(NAME windows_exports
  COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/check-exports.sh ${KOSCHED_OBJDUMP} $<TARGET_FILE:KoSched>)

# An application written against the interface: it loads KoSched.dll by name and
# resolves every function by name and by ordinal. It does not link the DLL.
add_executable(kosched_client ${PROJECT_SOURCE_DIR}/tests/windows/client.c)
target_include_directories(kosched_client PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_options(kosched_client PRIVATE -static)
target_link_libraries(kosched_client PRIVATE advapi32 user32)
add_dependencies(kosched_client KoSched)
kosched_wine_test(windows_client kosched_client)

# --- The Windows benchmark, over the shipped DLL ----------------------------------
file(GLOB KOSCHED_WIN32_BENCH CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/windows/*.cpp)
if(KOSCHED_WIN32_BENCH)
  add_executable(kosched_bench ${KOSCHED_WIN32_BENCH})
  target_link_libraries(kosched_bench PRIVATE kosched_import advapi32 user32)
  target_include_directories(kosched_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench) # fixture.h
  target_link_options(kosched_bench PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME})
  # The host window the bench's write calls are timed with, a process of its own.
  add_executable(kosched_bench_host ${PROJECT_SOURCE_DIR}/bench/windows/host/bench_host.cpp)
  target_include_directories(kosched_bench_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(kosched_bench_host PRIVATE user32)
  target_link_options(kosched_bench_host PRIVATE ${KOSCHED_WIN32_STATIC_RUNTIME})
  add_dependencies(kosched_bench kosched_bench_host)
endif()
