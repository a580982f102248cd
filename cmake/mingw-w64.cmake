# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model):
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake
# Tests run under Wine. Only the mingw-w64 tree is searched, so no header or library of the
# host (pcsc-lite among them) can slip into a Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NUVAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NUVAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NUVAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NUVAR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NUVAR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under the host's Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
