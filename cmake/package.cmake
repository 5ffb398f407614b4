# The Debian package: `cpack -G DEB` in a build folder makes qormail_<version>_<arch>.deb there.
# Its files sit under /usr (the layout of install.cmake with PREFIX /usr), so the command finds
# its root from its own location also when the package is unpacked elsewhere (dpkg-deb -x).
# The run-time dependencies are found by dpkg-shlibdeps from what the programs and libraries
# link (libc; libssl and libcrypto through the TLS plug-in libqortls.so). share/doc/qormail
# holds the copyright notice and the changelog a Debian package carries (every install has them).
set(CPACK_PACKAGE_NAME qormail)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the qormail developers")
# The project has no public contact address yet: the default names the developers at a reserved
# example.org address, which reaches no one. Whoever publishes the package sets their own
# (-DQOR_PACKAGE_MAINTAINER="Name <address>"); it is the Maintainer field and the changelog's.
set(QOR_PACKAGE_MAINTAINER "qormail developers <qormail@example.org>" CACHE STRING
    "The Debian package's Maintainer: Name <address>")
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send e-mail from the command line through an EMAIL access method")
set(CPACK_PACKAGE_DESCRIPTION "qormail sends the lines of its input as an e-mail message, either
by speaking SMTP to a mail server or through a mailer program that stores the
message in a Maildir-style outbox or hands it to sendmail. Recipients, subject,
content type and attachments come from options and from directives in the
input. Host options may be kept in a configuration file, one section per
account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "media-types")
# The module links nothing (it takes memcpy and memset from the process that loads it), and the
# private root of /usr/lib/qormail has no shared library of another package's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(QOR_DOC_FOLDER ${CMAKE_BINARY_DIR}/package-doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.txt ${QOR_DOC_FOLDER}/copyright COPYONLY)
string(TIMESTAMP QOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${QOR_DOC_FOLDER}/changelog @ONLY)
add_custom_command(OUTPUT ${QOR_DOC_FOLDER}/changelog.gz
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${QOR_DOC_FOLDER}/changelog
          ${QOR_DOC_FOLDER}/changelog.gz
  DEPENDS ${QOR_DOC_FOLDER}/changelog VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${QOR_DOC_FOLDER}/changelog.gz)
install(FILES ${QOR_DOC_FOLDER}/copyright ${QOR_DOC_FOLDER}/changelog.gz
        DESTINATION share/doc/qormail)

include(CPack)
