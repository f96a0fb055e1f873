# Runs at install time (from install.cmake), once per component
# (TARNWICK_INSTALL_PART): writes and installs the files that name installed
# paths, from the install prefix in force now.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(TARNWICK_CONF_DIR /etc/tarnwick)
  set(unit_dir "${TARNWICK_SYSTEM_UNIT_DIR}")
else()
  set(TARNWICK_CONF_DIR "${prefix}/${TARNWICK_REL_SYSCONFDIR}/tarnwick")
  set(unit_dir "${prefix}/lib/systemd/system")
endif()
# The feeds file has a folder of its own, the one place the editor (running
# as the service's user) may write.
set(TARNWICK_FEEDS_DIR "${TARNWICK_CONF_DIR}/feeds")
set(TARNWICK_BINDIR "${prefix}/${TARNWICK_REL_BINDIR}")
set(TARNWICK_SCHEMA_PATH "${prefix}/${TARNWICK_REL_DATADIR}/tarnwick/feeds.schema.json")
# A directory of its own: two installs from one tree may run at once.
string(RANDOM LENGTH 12 run)
set(staged "${TARNWICK_STAGING_DIR}/${run}")
set(public_file OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

foreach(unit IN LISTS TARNWICK_UNITS)
  configure_file("${TARNWICK_SOURCE_DIR}/packaging/systemd/${unit}.in" "${staged}/units/${unit}" @ONLY)
  file(INSTALL "${staged}/units/${unit}" DESTINATION "${unit_dir}" FILE_PERMISSIONS ${public_file})
endforeach()

configure_file("${TARNWICK_SOURCE_DIR}/packaging/feeds.json.in" "${staged}/conf/feeds.json" @ONLY)
if(TARNWICK_INSTALL_PART STREQUAL "service")
  # The example names the schema beside it in the source tree; installed, it
  # names the installed schema.
  file(READ "${TARNWICK_SOURCE_DIR}/examples/feeds.json" example)
  string(REPLACE "\"../schema/feeds.schema.json\"" "\"file://${TARNWICK_SCHEMA_PATH}\"" example "${example}")
  file(WRITE "${staged}/examples/feeds.json" "${example}")
  file(INSTALL "${staged}/examples/feeds.json" DESTINATION "${prefix}/${TARNWICK_REL_DOCDIR}/examples"
       FILE_PERMISSIONS ${public_file})
  # The empty feed list the package's postinst copies into place.
  file(INSTALL "${staged}/conf/feeds.json" DESTINATION "${prefix}/${TARNWICK_REL_DATADIR}/tarnwick"
       FILE_PERMISSIONS ${public_file})
  # The settings may hold the default webhook address, a credential:
  # readable by the service's group only (the package gives the file to
  # root:tarnwick once that user exists).
  file(INSTALL "${TARNWICK_SOURCE_DIR}/examples/env" DESTINATION "${TARNWICK_CONF_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
elseif(TARNWICK_INSTALL_PART STREQUAL "feeds")
  # Webhook addresses again: the group's to read, nobody else's.
  file(INSTALL "${staged}/conf/feeds.json" DESTINATION "${TARNWICK_FEEDS_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

file(REMOVE_RECURSE "${staged}")
