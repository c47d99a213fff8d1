# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads: the win32
# thread model of GCC 12 has no std::thread). Libraries come from ZORVELL_WIN_PREFIX,
# which scripts/build-windows.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ZORVELL_WIN_PREFIX)
  set(ZORVELL_WIN_PREFIX "$ENV{ZORVELL_WIN_PREFIX}")
endif()
# try_compile projects see the environment, not the cache.
set(ENV{ZORVELL_WIN_PREFIX} "${ZORVELL_WIN_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZORVELL_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${ZORVELL_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
