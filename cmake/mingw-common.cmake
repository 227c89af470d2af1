# What both Windows toolchains share; FERNWHEEL_MINGW_TRIPLET names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${FERNWHEEL_MINGW_TRIPLET})
set(CMAKE_C_COMPILER ${FERNWHEEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERNWHEEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FERNWHEEL_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${FERNWHEEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The program is copied onto a player's machine alone: zlib, the C++ runtime and the threads
# library are linked in, so it imports only the system's own DLLs.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here (tests, the deployment block generator) run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
