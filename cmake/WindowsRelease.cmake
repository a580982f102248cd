# The Windows release: what a Windows user takes.
#   nuvar-read-num.exe, cardio.dll   version information (and the program its manifest)
# Included after the targets, which it knows by name only.

set(NUVAR_RELEASE_INPUTS ${CMAKE_CURRENT_LIST_DIR}/windows)

# LegalCopyright: the licence's copyright line and its name (its first line).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
list(GET licence_lines 0 licence_name)
list(FILTER licence_lines INCLUDE REGEX "^Copyright ")
list(GET licence_lines 0 copyright)
set(NUVAR_LEGAL_COPYRIGHT "${copyright}; ${licence_name}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# nuvar_release_binary(TARGET FILE_NAME FILE_TYPE DESCRIPTION [MANIFEST TEMPLATE])
# Gives TARGET, the file FILE_NAME, its version resource (FILE_TYPE: VFT_APP or VFT_DLL), with
# the manifest made from TEMPLATE if given.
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
endfunction()

nuvar_release_binary(nuvar-read-num nuvar-read-num.exe VFT_APP
    "Reads the identifying numbers of a contact smart card through a PC/SC reader"
    MANIFEST ${NUVAR_RELEASE_INPUTS}/nuvar-read-num.exe.manifest.in)
nuvar_release_binary(cardio_shared cardio.dll VFT_DLL
    "Card I/O library for PC/SC readers")
