# The Debian package of the installed client (cpack -G DEB; scripts/package
# builds it): the program, its desktop entry and icon, its manual page, the
# copyright file and changelog, and the deployment file, which is a
# configuration file of the package when it lives under /etc. The
# libraries it needs are found by dpkg-shlibdeps from what the program links.
set(QB_PACKAGE_MAINTAINER "Quillbarrow developers <maintainers@quillbarrow.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbarrow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QB_PACKAGE_MAINTAINER}")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signing client for web signing services")
set(CPACK_PACKAGE_DESCRIPTION [[
A web signing service starts Quillbarrow through an "esign:" link. The
client fetches the signing session over HTTPS from the hosts the service
allows, lets the user choose a certificate (from the browser's NSS
certificate store, a smart card, or a remote signing service), signs the
hashes of the documents and sends the signatures back to the service.]])
# The package installs where the program was built to look for its files.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${QB_BUILD_NUMBER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds: HTTPS verifies the services against the
# system's certificate authorities, which libcurl only recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A deployment file under /etc is kept across upgrades when the administrator
# has changed it.
if(QB_DEPLOYMENT_FILE MATCHES "^/etc/")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/conffiles CONTENT "${QB_DEPLOYMENT_FILE}\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
endif()

# The papers a Debian package carries: the copyright file, the Debian changelog,
# the manual page and lintian's overrides. The changelog and the manual page are
# compressed the way dpkg expects (gzip -9n: no name or time stamp in the
# header, so a rebuild makes the same bytes).
set(QB_PACKAGE_VERSION "${PROJECT_VERSION}-${QB_BUILD_NUMBER}")
set(docs ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${docs}/changelog.Debian @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quillbarrow.1.in ${docs}/quillbarrow.1 @ONLY)
foreach(doc changelog.Debian quillbarrow.1)
    add_custom_command(OUTPUT ${docs}/${doc}.gz
        COMMAND gzip -9nkf ${docs}/${doc}
        DEPENDS ${docs}/${doc}
        VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${docs}/changelog.Debian.gz ${docs}/quillbarrow.1.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${docs}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillbarrow)
install(FILES ${docs}/quillbarrow.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quillbarrow)

# The installed files are staged before they are packed: the desktop's caches
# that the install refreshes there belong to the system, whose triggers rebuild
# them when the package is installed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStaging.cmake)
set(CPACK_QB_OBJCOPY "${CMAKE_OBJCOPY}")

include(CPack)
