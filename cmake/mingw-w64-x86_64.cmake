# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads flavour).
# BATCH_RESIZE_WINDOWS_PREFIX names the folder with the cross-built static codecs
# (scripts/build-windows makes it); only it and mingw's own sysroot are searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# Tests built for Windows run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BATCH_RESIZE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${BATCH_RESIZE_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${BATCH_RESIZE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program is one self-contained file.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config sees only the cross-built codecs, with their private dependencies, in link order.
if(BATCH_RESIZE_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${BATCH_RESIZE_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(PKG_CONFIG_ARGN --static)
