# Install rules: `cmake --install BUILD --prefix PREFIX` (DESTDIR honoured) lays out
#   PREFIX/bin/qormail                                the command
#   PREFIX/lib/qormail/                               the root qormail finds from its own location:
#     lib/libqorvmail.so  lib/libqorhost.so           the module and the host kit
#     lib/libqortls.so                                the host kit's TLS plug-in (OpenSSL)
#     utilities/bin/qormailer                         the mailer of the default road
#     installed                                       marks the root as installed (shared by
#                                                     every user: the outbox is each user's own)
#   PREFIX/include/qormail/{qor,frame}/               the host kit's headers
#   PREFIX/share/man/man1/qormail.1.gz, qormailer.1.gz
# The build folder itself stays a root of its own (lib/, bin/, utilities/bin/), as before.
set(QOR_INSTALL_ROOT lib/qormail)

# The folders of the install are made first, readable by every user, whatever the umask of the
# one who installs or packages (cmake/install_folders.cmake).
set(QOR_INSTALL_FOLDERS bin ${QOR_INSTALL_ROOT}/lib ${QOR_INSTALL_ROOT}/utilities/bin
    include/qormail/qor include/qormail/frame share/man/man1 share/doc/qormail)
install(CODE "set(QOR_INSTALL_FOLDERS \"${QOR_INSTALL_FOLDERS}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_folders.cmake)

# The installed targets link only the system's libraries (qormail carries the host kit inside,
# and the host kit finds its TLS plug-in itself), so they are built without an RPATH: CMake
# would pad theirs for the install-time rewrite with an empty entry, and an empty entry makes
# the dynamic loader search the current folder. The tests keep theirs (they find libqorhost.so
# through it, unpadded).
set_target_properties(qormail qorvmail qorhost qormailer qortls PROPERTIES SKIP_BUILD_RPATH ON)

install(TARGETS qormail RUNTIME DESTINATION bin)
install(TARGETS qorvmail qorhost qortls LIBRARY DESTINATION ${QOR_INSTALL_ROOT}/lib)
install(TARGETS qormailer RUNTIME DESTINATION ${QOR_INSTALL_ROOT}/utilities/bin)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/installed-root.txt
        DESTINATION ${QOR_INSTALL_ROOT} RENAME installed)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/qor DESTINATION include/qormail)
install(FILES ${PROJECT_SOURCE_DIR}/module/frame/am_ops.h ${PROJECT_SOURCE_DIR}/module/frame/host_abi.h
              ${PROJECT_SOURCE_DIR}/module/frame/status.h
        DESTINATION include/qormail/frame)

# Manual pages, compressed as installed systems keep them (gzip -n: the same bytes every build).
set(QOR_MANUAL_PAGES qormail.1 qormailer.1)
set(QOR_COMPRESSED_PAGES)
foreach(page ${QOR_MANUAL_PAGES})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/man/${page} ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND QOR_COMPRESSED_PAGES ${compressed})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${QOR_COMPRESSED_PAGES})
install(FILES ${QOR_COMPRESSED_PAGES} DESTINATION share/man/man1)
