# A toolchain of the tests for the MSVC ABI: clang for x86_64-pc-windows-msvc, linked by lld-link,
# as a Visual C++ user's program is built, so that find_package(cardio CONFIG) takes cardio.lib:
#   cmake -S . -B build --toolchain .../clang-msvc.cmake -DCMAKE_PREFIX_PATH=<release>
# The Visual C++ runtime (vcruntime, the CRT start-up, msvcrt.lib) and the Windows SDK's import
# libraries cannot be had on Debian, so programs are freestanding: main is the entry point, the
# default libraries that the compiler records are ignored, and the system's DLLs are imported
# through mingw-w64's import libraries, KERNEL32's and the UCRT's (the api-ms-win-crt-* sets that
# a program of MSVC 2015 and later imports, ucrtbase.dll behind them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)

# Without the runtime's libraries a test program cannot link: the checks compile only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT -ffreestanding)
set(CMAKE_CXX_FLAGS_INIT -ffreestanding)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Xlinker /nodefaultlib -Xlinker /entry:main")
set(nuvar_system_libraries
    "/usr/x86_64-w64-mingw32/lib/libucrt.a /usr/x86_64-w64-mingw32/lib/libkernel32.a")
set(CMAKE_C_STANDARD_LIBRARIES "${nuvar_system_libraries}" CACHE STRING
    "The system's import libraries, mingw-w64's")
set(CMAKE_CXX_STANDARD_LIBRARIES "${nuvar_system_libraries}" CACHE STRING
    "The system's import libraries, mingw-w64's")
