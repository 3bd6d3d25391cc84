# Runs at install time (cmake --install, CPack): writes the unit and the settings template
# for the prefix being installed to. KOVA_BINDIR and KOVA_PACKAGING_DIR are set by the caller.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # A system install: the places the programs and systemd look at by default.
  set(confdir "/etc/kova-zozadu/4.0")
  set(KOVA_STATE_DIR "/var/lib/kova-zozadu")
  set(unitdir "/lib/systemd/system")
else()
  set(confdir "${CMAKE_INSTALL_PREFIX}/etc/kova-zozadu/4.0")
  set(KOVA_STATE_DIR "${CMAKE_INSTALL_PREFIX}/var/lib/kova-zozadu")
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(KOVA_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${KOVA_BINDIR}")

set(staging "${CMAKE_CURRENT_BINARY_DIR}/kova-system-files")
configure_file("${KOVA_PACKAGING_DIR}/system.conf.in" "${staging}/system.conf" @ONLY)
configure_file("${KOVA_PACKAGING_DIR}/kovaziruzo4.service.in" "${staging}/kovaziruzo4.service"
               @ONLY)

# file(INSTALL) puts DESTDIR (set by CPack) in front by itself.
# The settings may hold a database password: readable by the owner and its group only.
file(INSTALL "${staging}/system.conf" DESTINATION "${confdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
file(INSTALL "${staging}/kovaziruzo4.service" DESTINATION "${unitdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
