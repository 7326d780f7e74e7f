# Run by CPack on the staged files before they are packed: drops the caches
# that the install step generates for a desktop, which the system's own
# triggers rebuild, and the compilers' notes that stripping leaves in the
# program (its .comment section).
file(GLOB_RECURSE caches
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/applications/mimeinfo.cache"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/icons/*/icon-theme.cache")
foreach(cache IN LISTS caches)
    message(STATUS "Not packed: ${cache}")
    file(REMOVE "${cache}")
endforeach()

file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_QB_OBJCOPY}" --remove-section=.comment "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
