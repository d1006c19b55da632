# Cross build of 64-bit Windows console programs with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix); the tests run under wine64, which needs no 32-bit code on the host.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_target x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Debian keeps wine64 out of PATH, beside the 32-bit loader that its "wine" prefers.
find_program(PAIRLING_WINE64 NAMES wine64 PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PAIRLING_WINE64})
