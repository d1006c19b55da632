# Cross build of 32-bit Windows console programs with Debian's mingw-w64 (g++-mingw-w64-i686-posix);
# the tests run under wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_target i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
