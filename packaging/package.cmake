# The Debian package: `scripts/package.sh` builds it with CPack's DEB
# generator from the install rules of install.cmake.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnwick developers <tarnwick@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relays web feeds into Google Chat rooms")
set(CPACK_PACKAGE_DESCRIPTION
  "tarnwick polls RSS and Atom feeds, and HTML pages that have no feed, finds the
entries it has not announced yet, filters them and posts each one to a Google
Chat incoming webhook. A state file remembers what was announced, so a restart
never replays old entries.
.
The package installs systemd units for one service, for named instances,
for a daily health check and for tarnwick-editor, a web editor of the feeds
file served on the loopback interface; none of them is enabled or started
on installation.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime libraries from the binaries themselves (dpkg-shlibdeps); adduser
# for the system user the maintainer scripts create.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_STRIP_FILES ON)
# Install with the final prefix and a DESTDIR, so that paths written at
# install time (units, feeds file) are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Maintainer scripts: the unit names come from TARNWICK_UNITS, so that a new
# unit is stopped on removal like the others.
set(TARNWICK_STOP_UNITS "")
foreach(unit IN LISTS TARNWICK_UNITS)
  string(REPLACE "@." "@*." unit "${unit}")
  string(APPEND TARNWICK_STOP_UNITS " '${unit}'")
endforeach()
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/${script})
endforeach()
# What the admin edits: dpkg keeps their changes over upgrades.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A native package carries its changelog in Debian's format, compressed.
string(TIMESTAMP TARNWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${TARNWICK_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
add_custom_target(tarnwick_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION "${CMAKE_INSTALL_DOCDIR}")

install(FILES packaging/debian/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME tarnwick)

include(CPack)
