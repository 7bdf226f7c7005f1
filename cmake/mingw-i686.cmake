# mingw-i686.cmake - cross toolchain for the 32-bit Windows DLL: Debian's
# mingw-w64 i686 compilers (the POSIX thread model, so that <thread> and
# <mutex> work in the tests), with Wine running the built programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KOSCHED_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KOSCHED_MINGW_PREFIX}-gcc-posix ${KOSCHED_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOSCHED_MINGW_PREFIX}-g++-posix ${KOSCHED_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOSCHED_MINGW_PREFIX}-windres)
find_program(KOSCHED_OBJDUMP NAMES ${KOSCHED_MINGW_PREFIX}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KOSCHED_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine (tests, the client, test discovery).
find_program(KOSCHED_WINE NAMES wine)
if(KOSCHED_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOSCHED_WINE})
endif()
