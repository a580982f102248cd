# Build options as interface targets. Every target of the project links project_warnings
# PRIVATE (warnings are the project's own business, not its consumers'), and project_options
# for what must reach everything that is linked together: the sanitizers and the include root.

option(NUVAR_WERROR "Treat compiler warnings as errors" ON)
option(NUVAR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# nuvar_system_source(VARIABLE LINUX_SOURCE WINDOWS_SOURCE): the one of a folder's two
# system-specific sources that this build compiles.
function(nuvar_system_source variable linux_source windows_source)
    if(WIN32)
        set(${variable} ${windows_source} PARENT_SCOPE)
    else()
        set(${variable} ${linux_source} PARENT_SCOPE)
    endif()
endfunction()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wnull-dereference
    -Wimplicit-fallthrough
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
    $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op -Wduplicated-cond>
    $<$<BOOL:${NUVAR_WERROR}>:-Werror>)

add_library(project_sanitizers INTERFACE)
if(NUVAR_SANITIZE)
    target_compile_options(project_sanitizers INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(project_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

add_library(project_options INTERFACE)
target_link_libraries(project_options INTERFACE project_sanitizers)
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR})

# The PC/SC headers alone: the library's objects compile against them, and what they are linked
# with (the real pcsc-lite, or the fake one of the tests) is chosen by whoever links. On Windows
# they are mingw-w64's own, found without help.
add_library(pcsc_headers INTERFACE)
if(NOT WIN32)
    target_include_directories(pcsc_headers INTERFACE
        $<TARGET_PROPERTY:PkgConfig::PCSCLITE,INTERFACE_INCLUDE_DIRECTORIES>)
endif()
