# Build options as interface targets. Every target of the project links project_warnings
# PRIVATE (warnings are the project's own business, not its consumers'), and project_options
# for what must reach everything that is linked together: the sanitizers. The include paths of
# the layers come from nuvar_layer_headers; the tests see the whole tree.

# Off by default, so that a compiler newer than the project's (or an older one's false alarm)
# cannot break a user's or a packager's build; the presets and CI turn it on.
option(NUVAR_WERROR "Treat compiler warnings as errors" OFF)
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

# nuvar_layer_headers(TARGETS target... [OFFERS header...])
# The include path of a layer's targets: their own folder, and of the layers below only the
# headers each offers, which their targets pass on to whoever links them. Sources include
# "folder/header.hpp" as from the source root, so both are trees of links in the build tree:
# an include of a higher layer, or of a header that another folder keeps to itself, is not
# found. The layers, in order, with what they offer, are kept for the layers test.
function(nuvar_layer_headers)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "TARGETS;OFFERS")
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(own ${PROJECT_BINARY_DIR}/include/own/${folder})
    set(offered ${PROJECT_BINARY_DIR}/include/offered/${folder})
    file(REMOVE_RECURSE ${own} ${offered})
    file(MAKE_DIRECTORY ${own} ${offered}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${own}/${folder} SYMBOLIC)
    foreach(header IN LISTS arg_OFFERS)
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${offered}/${folder}/${header}
            SYMBOLIC)
    endforeach()
    foreach(target IN LISTS arg_TARGETS)
        target_include_directories(${target} PRIVATE ${own} INTERFACE $<BUILD_INTERFACE:${offered}>)
    endforeach()
    list(JOIN arg_OFFERS "," offers)
    set_property(GLOBAL APPEND PROPERTY NUVAR_LAYERS "${folder}:${offers}")
endfunction()

# The PC/SC headers alone: the library's objects compile against them, and what they are linked
# with (the real pcsc-lite, or the fake one of the tests) is chosen by whoever links. On Windows
# they are mingw-w64's own, found without help.
add_library(pcsc_headers INTERFACE)
if(NOT WIN32)
    target_include_directories(pcsc_headers INTERFACE
        $<TARGET_PROPERTY:PkgConfig::PCSCLITE,INTERFACE_INCLUDE_DIRECTORIES>)
endif()
