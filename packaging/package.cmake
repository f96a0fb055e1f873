# The Debian packages: `scripts/package.sh` builds them with CPack's DEB
# generator from the install rules of install.cmake, one package per
# component: tarnwick (the service) and tarnwick-editor (the web editor,
# which needs the service's user and configuration).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnwick developers <tarnwick@example.org>")
# Each description below starts with its own summary line (so no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which would go before both).
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service)
if(TARNWICK_EDITOR)
  list(APPEND CPACK_COMPONENTS_ALL editor)
endif()
# Runtime libraries from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Install with the final prefix and a DESTDIR, so that paths written at
# install time (units, feeds file) are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
# adduser for the system user the maintainer scripts create.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
  "relays web feeds into Google Chat rooms
tarnwick polls RSS and Atom feeds, and HTML pages that have no feed, finds the
entries it has not announced yet, filters them and posts each one to a Google
Chat incoming webhook. A state file remembers what was announced, so a restart
never replays old entries.
.
The package installs systemd units for one service, for named instances
and for a daily health check; none of them is enabled or started on
installation. The web editor of the feeds file is the package
tarnwick-editor.")

set(CPACK_DEBIAN_EDITOR_PACKAGE_NAME tarnwick-editor)
set(CPACK_DEBIAN_EDITOR_PACKAGE_SECTION net)
set(CPACK_DEBIAN_EDITOR_PACKAGE_DEPENDS "tarnwick (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_EDITOR_DESCRIPTION
  "web editor of tarnwick's feeds file
tarnwick-editor serves a page on the loopback interface that edits the feeds
file of tarnwick, the relay of web feeds into Google Chat rooms: feeds, their
filters and rooms, with a preview of what a feed would post.
.
The package installs the unit tarnwick-editor.service, which runs the editor
as the service's user when started; it is not enabled or started on
installation.")

# Maintainer scripts: the unit names come from the unit lists, so that a new
# unit is stopped on removal like the others.
function(tarnwick_maintainer_scripts component prefix)
  set(TARNWICK_STOP_UNITS "")
  foreach(unit IN LISTS ARGN)
    string(REPLACE "@." "@*." unit "${unit}")
    string(APPEND TARNWICK_STOP_UNITS " '${unit}'")
  endforeach()
  set(extra "")
  foreach(script postinst prerm postrm)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/debian/${component}/${script})
    configure_file(packaging/debian/${prefix}${script}.in ${out} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND extra ${out})
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${extra} PARENT_SCOPE)
endfunction()
tarnwick_maintainer_scripts(service "" ${TARNWICK_UNITS})
# What the admin edits: dpkg keeps their changes over upgrades. (The feeds
# file is not among them: the editor rewrites it, so postinst creates it.)
list(APPEND CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
if(TARNWICK_EDITOR)
  tarnwick_maintainer_scripts(editor "editor-" ${TARNWICK_EDITOR_UNITS})
endif()

# A native package carries its changelog in Debian's format, compressed.
string(TIMESTAMP TARNWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${TARNWICK_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
add_custom_target(tarnwick_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT service)
install(FILES packaging/debian/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME tarnwick COMPONENT service)
if(TARNWICK_EDITOR)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION "${TARNWICK_EDITOR_DOCDIR}"
          COMPONENT editor)
  install(FILES packaging/debian/editor-lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
          RENAME tarnwick-editor COMPONENT editor)
endif()

include(CPack)
