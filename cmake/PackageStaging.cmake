# Run by CPack on the staged files before they are packed: drops the caches
# that the install step generates for a desktop, which the system's own
# triggers rebuild.
file(GLOB_RECURSE caches
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/applications/mimeinfo.cache"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/icons/*/icon-theme.cache")
foreach(cache IN LISTS caches)
    message(STATUS "Not packed: ${cache}")
    file(REMOVE "${cache}")
endforeach()
