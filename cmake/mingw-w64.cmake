# Toolchain file: 64-bit Windows programs cross-built with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix and gcc-mingw-w64-x86-64-posix, in
# KORVADEN_WINDOWS_PACKAGES of scripts/lib.sh).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The -posix compilers use the winpthreads thread model, which std::thread,
# std::mutex and std::condition_variable need; the -win32 ones lack them.
#
# Every program is linked with -static, so that it imports Windows' own DLLs
# only (KERNEL32, msvcrt, ...; check with
# x86_64-w64-mingw32-objdump -p X.exe | grep 'DLL Name'). Linking just
# -static-libgcc -static-libstdc++ still leaves libwinpthread-1.dll behind.
# A shared library built here gets -static as well, for the same reason.
# pe_imports_windows_only in scripts/winelib.sh makes that check.
#
# A program with windows: add_executable(x WIN32 ...) (CMake adds -mwindows:
# no console window) and target_link_options(x PRIVATE -municode) for a
# wWinMain entry point.
#
# Test programs run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is scripts/wine-run,
# so add_test(NAME x COMMAND some_target) runs some_target.exe under Wine. It
# runs the program in the Wine prefix that the test fixture wineprefix_start
# (cmake/wine-tests.cmake) wrote to wineprefix.env in the build folder, or in
# a throwaway prefix of its own when there is none.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_korvaden_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_korvaden_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_korvaden_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_korvaden_mingw}-windres)

# Headers and libraries come from the target's root only, programs (the
# compilers, code generators) from the build machine only.
set(CMAKE_FIND_ROOT_PATH /usr/${_korvaden_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

get_filename_component(_korvaden_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_korvaden_root}/scripts/wine-run;--state;${CMAKE_BINARY_DIR}/wineprefix.env")
