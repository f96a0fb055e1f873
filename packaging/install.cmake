# Install rules (GNUInstallDirs) and the Debian packages (CPack DEB).
#
# One build tree serves both `cmake --install --prefix ...` and the packages:
# the files that name installed paths (units, the starter feeds file, the
# example) are written at install time from the prefix then in force
# (packaging/install_configured.cmake), not from the configured one.
#
# Three install components: `service` (the package tarnwick), `editor` (the
# package tarnwick-editor, only with TARNWICK_EDITOR) and `feeds` (the
# starter feeds file in the configuration directory, for installs without
# the package: the package's maintainer scripts create that file instead,
# since the editor rewrites it and dpkg must not).
#
# Another program or unit is one more name in the lists below (unit
# templates live in packaging/systemd/NAME.in).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME service)

set(TARNWICK_PROGRAMS tarnwick)
set(TARNWICK_UNITS
  tarnwick.service tarnwick@.service
  tarnwick-health-check.service tarnwick-health-check.timer
  tarnwick-health-check@.service tarnwick-health-check@.timer)
set(TARNWICK_MAN_PAGES tarnwick.1 tarnwick-feeds.5 tarnwick-status.5)
set(TARNWICK_EDITOR_UNITS tarnwick-editor.service)
set(TARNWICK_EDITOR_MAN_PAGES tarnwick-editor.1)
# The editor's package keeps its documents in a folder of its own name.
set(TARNWICK_EDITOR_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/tarnwick-editor")

install(TARGETS ${TARNWICK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
if(TARNWICK_EDITOR)
  install(TARGETS tarnwick-editor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT editor)
endif()

# What the install rules need built. cpack and `make install` build nothing
# themselves (otherwise they would build every test first, one file at a
# time): scripts/package.sh builds this target before it packages.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(tarnwick_installables ALL)
add_dependencies(tarnwick_installables ${TARNWICK_PROGRAMS} tarnwick_man tarnwick_changelog)
if(TARNWICK_EDITOR)
  add_dependencies(tarnwick_installables tarnwick-editor)
endif()

# Manual pages, compressed as Debian wants them (-n: no name or time stamp
# inside, so the package is reproducible).
find_program(TARNWICK_GZIP gzip REQUIRED)
function(tarnwick_man_pages component)
  foreach(page IN LISTS ARGN)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
    set(gz "${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(OUTPUT "${gz}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
      COMMAND ${TARNWICK_GZIP} -9nc "${PROJECT_SOURCE_DIR}/man/${page}" > "${gz}"
      DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}")
    set_property(GLOBAL APPEND PROPERTY TARNWICK_MAN_GZ "${gz}")
    install(FILES "${gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
  endforeach()
endfunction()
tarnwick_man_pages(service ${TARNWICK_MAN_PAGES})
if(TARNWICK_EDITOR)
  tarnwick_man_pages(editor ${TARNWICK_EDITOR_MAN_PAGES})
endif()
get_property(TARNWICK_MAN_GZ GLOBAL PROPERTY TARNWICK_MAN_GZ)
add_custom_target(tarnwick_man ALL DEPENDS ${TARNWICK_MAN_GZ})

install(FILES schema/feeds.schema.json schema/status.schema.json DESTINATION "${CMAKE_INSTALL_DATADIR}/tarnwick"
        COMPONENT service)
install(FILES examples/env DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples" COMPONENT service)
install(FILES packaging/debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT service)
if(TARNWICK_EDITOR)
  install(FILES packaging/debian/copyright DESTINATION "${TARNWICK_EDITOR_DOCDIR}" COMPONENT editor)
endif()

# With the prefix /usr, units go where the system's systemd looks.
pkg_get_variable(TARNWICK_SYSTEM_UNIT_DIR systemd systemdsystemunitdir)
if(NOT TARNWICK_SYSTEM_UNIT_DIR)
  set(TARNWICK_SYSTEM_UNIT_DIR /lib/systemd/system)
endif()
function(tarnwick_install_configured part)
  install(CODE "
    set(TARNWICK_INSTALL_PART ${part})
    set(TARNWICK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(TARNWICK_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/install-staged\")
    set(TARNWICK_UNITS \"${ARGN}\")
    set(TARNWICK_SYSTEM_UNIT_DIR \"${TARNWICK_SYSTEM_UNIT_DIR}\")
    set(TARNWICK_REL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(TARNWICK_REL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(TARNWICK_REL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    set(TARNWICK_REL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/install_configured.cmake\")
  " COMPONENT ${part})
endfunction()
tarnwick_install_configured(service ${TARNWICK_UNITS})
tarnwick_install_configured(feeds)
if(TARNWICK_EDITOR)
  tarnwick_install_configured(editor ${TARNWICK_EDITOR_UNITS})
endif()

include(packaging/package.cmake)
