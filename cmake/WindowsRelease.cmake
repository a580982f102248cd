# The Windows release: what a Windows user takes, the install of this build (cmake --install),
# made into one folder nuvar-read-num-<version>-win64/ of a zip by tools/windows-zip:
#   bin/nuvar-read-num.exe, bin/cardio.dll   stripped copies, each with version information (and
#                                    the program with its manifest); the debug information stays
#                                    beside the copies in <build>/release (<file>.debug, named by
#                                    the copy's .gnu_debuglink); the build's own files stay as
#                                    built
#   include/cardio/cardio.h          the header
#   lib/libcardio.dll.a, cardio.lib  the import libraries for mingw-w64 and for MSVC
#   lib/libcardio.a                  the static library (mingw-w64, without debug information)
#   lib/cardio.def                   the exported names
#   lib/cmake/cardio/                the CMake package (find_package(cardio CONFIG))
#   README.txt, LICENSE.txt, THIRD-PARTY-NOTICES.txt
# Every text file has CR LF line ends. Made in <build>/release by the target windows_release,
# part of every build. Included after the targets, which it knows by name only.

set(NUVAR_RELEASE_DIR ${PROJECT_BINARY_DIR}/release)
set(NUVAR_RELEASE_INPUTS ${CMAKE_CURRENT_LIST_DIR}/windows)
file(MAKE_DIRECTORY ${NUVAR_RELEASE_DIR})

# LegalCopyright: the licence's copyright line and its name (its first line).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
list(GET licence_lines 0 licence_name)
list(FILTER licence_lines INCLUDE REGEX "^Copyright ")
list(GET licence_lines 0 copyright)
set(NUVAR_LEGAL_COPYRIGHT "${copyright}; ${licence_name}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# nuvar_release_binary(TARGET FILE_NAME FILE_TYPE DESCRIPTION [MANIFEST TEMPLATE])
# Gives TARGET its version resource (FILE_TYPE: VFT_APP or VFT_DLL), with the manifest made from
# TEMPLATE if given, and makes its stripped copy FILE_NAME in the release folder.
function(nuvar_release_binary target file_name file_type description)
    cmake_parse_arguments(PARSE_ARGV 4 arg "" "MANIFEST" "")
    set(NUVAR_RC_FILE_NAME ${file_name})
    set(NUVAR_RC_FILE_TYPE ${file_type})
    set(NUVAR_RC_DESCRIPTION ${description})
    get_filename_component(NUVAR_RC_INTERNAL_NAME ${file_name} NAME_WE)
    set(resources ${PROJECT_BINARY_DIR}/resources)
    set(rc ${resources}/${file_name}.rc)
    set(NUVAR_RC_MANIFEST "")
    if(arg_MANIFEST)
        set(manifest ${resources}/${file_name}.manifest)
        configure_file(${arg_MANIFEST} ${manifest} @ONLY)
        set(NUVAR_RC_MANIFEST "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
        # windres reads the manifest; Ninja learns of it only from here.
        set_source_files_properties(${rc} TARGET_DIRECTORY ${target}
            PROPERTIES OBJECT_DEPENDS ${manifest})
    endif()
    configure_file(${NUVAR_RELEASE_INPUTS}/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})

    set(copy ${NUVAR_RELEASE_DIR}/${file_name})
    # objcopy writes the time into the PE header of what it makes, unless SOURCE_DATE_EPOCH
    # gives one: 0, as the linker leaves it (--no-insert-timestamp).
    set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
    add_custom_command(OUTPUT ${copy} ${copy}.debug
        COMMAND ${objcopy} --only-keep-debug $<TARGET_FILE:${target}> ${copy}.debug
        COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${copy}.debug
            $<TARGET_FILE:${target}> ${copy}
        DEPENDS ${target}
        COMMENT "Stripping ${file_name} for the release"
        VERBATIM)
endfunction()

nuvar_release_binary(nuvar-read-num nuvar-read-num.exe VFT_APP
    "Reads the identifying numbers of a contact smart card through a PC/SC reader"
    MANIFEST ${NUVAR_RELEASE_INPUTS}/nuvar-read-num.exe.manifest.in)
nuvar_release_binary(cardio_shared cardio.dll VFT_DLL
    "Card I/O library for PC/SC readers")

# The import library for MSVC, from the same module-definition file as the DLL's exports.
# dlltool names the library's members after the output path: given without a folder, they
# carry no trace of the build tree.
set(msvc_import_library ${NUVAR_RELEASE_DIR}/cardio.lib)
add_custom_command(OUTPUT ${msvc_import_library}
    COMMAND ${CMAKE_DLLTOOL} --machine i386:x86-64 --input-def ${CARDIO_DEF_FILE}
        --dllname $<TARGET_FILE_NAME:cardio_shared> --output-lib cardio.lib
    DEPENDS ${CARDIO_DEF_FILE}
    WORKING_DIRECTORY ${NUVAR_RELEASE_DIR}
    COMMENT "Making the MSVC import library cardio.lib"
    VERBATIM)

# The static library without its debug information.
set(static_library ${NUVAR_RELEASE_DIR}/libcardio.a)
add_custom_command(OUTPUT ${static_library}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --enable-deterministic-archives $<TARGET_FILE:cardio>
        ${static_library}
    DEPENDS cardio
    COMMENT "Stripping libcardio.a for the release"
    VERBATIM)

# Texts for Windows editors: CR LF.
configure_file(${PROJECT_SOURCE_DIR}/doc/windows-readme.txt.in ${NUVAR_RELEASE_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${NUVAR_RELEASE_DIR}/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/doc/windows-third-party-notices.txt
    ${NUVAR_RELEASE_DIR}/THIRD-PARTY-NOTICES.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/cardio/cardio.h ${NUVAR_RELEASE_DIR}/include/cardio/cardio.h
    @ONLY NEWLINE_STYLE CRLF)
configure_file(${CARDIO_DEF_FILE} ${NUVAR_RELEASE_DIR}/cardio.def @ONLY NEWLINE_STYLE CRLF)
include(CMakePackageConfigHelpers)
set(package_dir ${NUVAR_RELEASE_DIR}/cmake)
configure_file(${NUVAR_RELEASE_INPUTS}/cardioConfig.cmake.in ${package_dir}/cardioConfig.cmake
    @ONLY NEWLINE_STYLE CRLF)
write_basic_package_version_file(${package_dir}/cardioConfigVersion.lf.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${package_dir}/cardioConfigVersion.lf.cmake ${package_dir}/cardioConfigVersion.cmake
    @ONLY NEWLINE_STYLE CRLF)

set(release_binaries ${NUVAR_RELEASE_DIR}/nuvar-read-num.exe ${NUVAR_RELEASE_DIR}/cardio.dll)
add_custom_target(windows_release ALL
    DEPENDS ${release_binaries} ${msvc_import_library} ${static_library})

install(PROGRAMS ${release_binaries} DESTINATION bin)
install(FILES $<TARGET_LINKER_FILE:cardio_shared> ${msvc_import_library} ${static_library}
    ${NUVAR_RELEASE_DIR}/cardio.def DESTINATION lib)
install(FILES ${NUVAR_RELEASE_DIR}/include/cardio/cardio.h DESTINATION include/cardio)
install(FILES ${package_dir}/cardioConfig.cmake ${package_dir}/cardioConfigVersion.cmake
    DESTINATION lib/cmake/cardio)
install(FILES ${NUVAR_RELEASE_DIR}/README.txt ${NUVAR_RELEASE_DIR}/LICENSE.txt
    ${NUVAR_RELEASE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
