# Install rules (GNUInstallDirs) and the Debian package (CPack DEB).
#
# One build tree serves both `cmake --install --prefix ...` and the package:
# the files that name installed paths (units, the starter feeds file, the
# example) are written at install time from the prefix then in force
# (packaging/install_configured.cmake), not from the configured one.
#
# Another program or unit is one more name in TARNWICK_PROGRAMS or
# TARNWICK_UNITS (unit templates live in packaging/systemd/NAME.in).
include(GNUInstallDirs)

set(TARNWICK_PROGRAMS tarnwick tarnwick-editor)
set(TARNWICK_UNITS
  tarnwick.service tarnwick@.service
  tarnwick-health-check.service tarnwick-health-check.timer
  tarnwick-health-check@.service tarnwick-health-check@.timer
  tarnwick-editor.service)
set(TARNWICK_MAN_PAGES tarnwick.1 tarnwick-feeds.5 tarnwick-status.5 tarnwick-editor.1)

install(TARGETS ${TARNWICK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# What the install rules need built. cpack and `make install` build nothing
# themselves (otherwise they would build every test first, one file at a
# time): scripts/package.sh builds this target before it packages.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(tarnwick_installables ALL)
add_dependencies(tarnwick_installables ${TARNWICK_PROGRAMS} tarnwick_man tarnwick_changelog)

# Manual pages, compressed as Debian wants them (-n: no name or time stamp
# inside, so the package is reproducible).
find_program(TARNWICK_GZIP gzip REQUIRED)
foreach(page IN LISTS TARNWICK_MAN_PAGES)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
  set(gz "${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz")
  add_custom_command(OUTPUT "${gz}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
    COMMAND ${TARNWICK_GZIP} -9nc "${PROJECT_SOURCE_DIR}/man/${page}" > "${gz}"
    DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}")
  list(APPEND TARNWICK_MAN_GZ "${gz}")
  install(FILES "${gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(tarnwick_man ALL DEPENDS ${TARNWICK_MAN_GZ})

install(FILES schema/feeds.schema.json schema/status.schema.json DESTINATION "${CMAKE_INSTALL_DATADIR}/tarnwick")
install(FILES examples/env DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES packaging/debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# With the prefix /usr, units go where the system's systemd looks.
pkg_get_variable(TARNWICK_SYSTEM_UNIT_DIR systemd systemdsystemunitdir)
if(NOT TARNWICK_SYSTEM_UNIT_DIR)
  set(TARNWICK_SYSTEM_UNIT_DIR /lib/systemd/system)
endif()
install(CODE "
  set(TARNWICK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARNWICK_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/install-staged\")
  set(TARNWICK_UNITS \"${TARNWICK_UNITS}\")
  set(TARNWICK_SYSTEM_UNIT_DIR \"${TARNWICK_SYSTEM_UNIT_DIR}\")
  set(TARNWICK_REL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARNWICK_REL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(TARNWICK_REL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TARNWICK_REL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install_configured.cmake\")
")

include(packaging/package.cmake)
