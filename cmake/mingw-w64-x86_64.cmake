# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model)
# and runs what it builds (tests, discovery) through Wine.
#
# NEXADEL_WINDOWS_DEPS names the folder where scripts/windows_deps.sh installed the
# target's libraries (OpenSSL, libcurl, libarchive, SQLite, GoogleTest, and the
# CMake package files of the header-only ones); zlib comes from Debian's
# libz-mingw-w64-dev under /usr/x86_64-w64-mingw32. Only static archives are
# looked for, so that the program needs no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_nexadel_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_nexadel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_nexadel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_nexadel_triplet}-windres)
set(CMAKE_AR ${_nexadel_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_nexadel_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NEXADEL_WINDOWS_DEPS NEXADEL_USE_WINE)
set(CMAKE_FIND_ROOT_PATH /usr/${_nexadel_triplet})
if(NEXADEL_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${NEXADEL_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${NEXADEL_WINDOWS_DEPS}/lib/pkgconfig:/usr/${_nexadel_triplet}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)
set(ZLIB_USE_STATIC_LIBS ON)
# The package files in the deps folder describe static libraries with what they
# need; Find modules (FindLibArchive, FindSQLite3) would not.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# One executable with nothing but system DLLs beside it: the C++ runtime, libgcc
# and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs built for the target (tests, test discovery) run through Wine with the
# project's quiet prefix (scripts/wine.sh). The libraries' own builds go without.
option(NEXADEL_USE_WINE "Run target programs through Wine" ON)
if(NEXADEL_USE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
endif()
