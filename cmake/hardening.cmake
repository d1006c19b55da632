# The protections every program and test built here carries: those Debian builds its own packages
# with (dpkg-buildflags with hardening=+all, and the stack-clash and control-flow protection its
# later releases add) on Linux, and what mingw-w64 can give on Windows. No build path goes into
# any file, so that two builds of one commit give the same bytes wherever they ran.
if(MSVC)
  return()
endif()

add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
                    -fstack-protector-strong -Wformat -Werror=format-security)
# The checked forms of the C library's calls exist only where the compiler optimizes.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)

if(WIN32)
  # Loaded at a random address (anywhere in a 64-bit program's range), no code run from data, and
  # no link time in the header.
  # The stack protector's runtime comes from GCC's libssp, which the flag links in.
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat
                   LINKER:--no-insert-timestamp)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(LINKER:--high-entropy-va)
  endif()
else()
  add_compile_options(-fstack-clash-protection -fcf-protection)
  # Position-independent executables, with read-only relocations bound at start-up.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
