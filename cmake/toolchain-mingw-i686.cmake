# 32-bit Windows console program with Debian's mingw-w64 cross compiler (POSIX threads variant).
set(FERNWHEEL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
