# Installation: the daemon in sbin, the tools in bin, the systemd unit with its sysusers.d and
# tmpfiles.d files, the manual pages, the operator's guide with sample configuration files, the
# Wireshark dissector, and the daemon's configuration and log folders. The daemon's own paths
# (/opt/qorv/data, /var/qorv/log) are fixed, so those folders are made there, under DESTDIR
# when one is given, whatever the prefix; a package leaves them to the tmpfiles.d file instead
# (KORVAN_INSTALL_FIXED_FOLDERS=OFF), which makes them at install and at every boot.
include(GNUInstallDirs)

option(KORVAN_INSTALL_FIXED_FOLDERS "Make /opt/qorv/data and /var/qorv/log at install time" ON)

set(KORVAN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where korvan.service and korvan.socket go, relative to the prefix or absolute")

install(TARGETS korvan RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(tool korvanctl korvan-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# A file written from its template at install time, when the prefix is final (cmake --install
# --prefix may change it), straight into its destination under DESTDIR: two installs of one build
# tree at the same time (the tests make them) then share no file. SETTINGS is the code that sets
# the template's variables.
function(korvan_install_configured template destination name settings)
  install(CODE "
    ${settings}
    if(IS_ABSOLUTE \"${destination}\")
      set(korvan_destination \"\$ENV{DESTDIR}${destination}/${name}\")
    else()
      set(korvan_destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    endif()
    message(STATUS \"Installing: \${korvan_destination}\")
    configure_file(\"${template}\" \"\${korvan_destination}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${korvan_destination}\")
  ")
endfunction()

# The unit names the daemon by its installed path.
korvan_install_configured(${CMAKE_CURRENT_LIST_DIR}/korvan.service.in ${KORVAN_SYSTEMD_UNIT_DIR}
                          korvan.service "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(KORVAN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  else()
    set(KORVAN_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  endif()")
# Its listening sockets, held by systemd so that a restart refuses no connection.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvan.socket DESTINATION ${KORVAN_SYSTEMD_UNIT_DIR})
# The unit runs the daemon as the system user korvan: systemd-sysusers makes it and
# systemd-tmpfiles its folders, from these two files.
set(KORVAN_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file goes, relative to the prefix or absolute")
set(KORVAN_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Where the tmpfiles.d file goes, relative to the prefix or absolute")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvan-sysusers.conf DESTINATION ${KORVAN_SYSUSERS_DIR}
        RENAME korvan.conf)
# The tmpfiles.d file copies the default configuration files into /opt/qorv/data where they are
# missing, so it names their installed folder and is written at install time too.
korvan_install_configured(${CMAKE_CURRENT_LIST_DIR}/korvan-tmpfiles.conf.in ${KORVAN_TMPFILES_DIR}
                          korvan.conf "
  set(KORVAN_DEFAULTS_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/korvan/defaults\")")
# Those defaults: every setting commented out, so that a copy changes nothing until it is edited.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/defaults/tolmconfig.def
              ${CMAKE_CURRENT_LIST_DIR}/defaults/korvan.allow
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvan/defaults)

install(FILES ${CMAKE_SOURCE_DIR}/doc/man/korvan.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/doc/man/korvanctl.1 ${CMAKE_SOURCE_DIR}/doc/man/korvan-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Sample configuration files to copy to /opt/qorv/data, and the operator's guide beside them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The operator's guide and the pages it leads through, with its picture and Prometheus files.
install(FILES ${CMAKE_SOURCE_DIR}/doc/operator.md ${CMAKE_SOURCE_DIR}/doc/install.md
              ${CMAKE_SOURCE_DIR}/doc/status.md ${CMAKE_SOURCE_DIR}/doc/trace.md
              ${CMAKE_SOURCE_DIR}/doc/upgrading.md ${CMAKE_SOURCE_DIR}/doc/troubleshooting.md
              ${CMAKE_SOURCE_DIR}/doc/tools.md ${CMAKE_SOURCE_DIR}/doc/security.md
              ${CMAKE_SOURCE_DIR}/doc/system.svg
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/prometheus/korvan-alerts.yml
              ${CMAKE_SOURCE_DIR}/doc/prometheus/korvan-scrape.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/korvan.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvan/wireshark)

if(KORVAN_INSTALL_FIXED_FOLDERS)
  install(DIRECTORY DESTINATION /opt/qorv/data)
  install(DIRECTORY DESTINATION /var/qorv/log)
endif()
