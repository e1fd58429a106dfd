# Installation: the daemon in sbin, the tools in bin, the systemd unit with its sysusers.d and
# tmpfiles.d files, the manual pages, the operator's guide with sample configuration files, the
# Wireshark dissector, and the daemon's configuration and log folders. The daemon's own paths
# (/opt/qorv/data, /var/qorv/log) are fixed, so those folders are made there, under DESTDIR
# when one is given, whatever the prefix.
include(GNUInstallDirs)

set(KORVAN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where korvan.service and korvan.socket go, relative to the prefix or absolute")

install(TARGETS korvan RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(tool korvanctl korvan-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The unit names the daemon by its installed path, so it is written at install time, when the
# prefix is final (cmake --install --prefix may change it), into a folder of its own for each
# destination: installs of one build tree to several places at once (the tests do that) must
# not write one file in turns.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(KORVAN_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  else()
    set(KORVAN_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  endif()
  if(IS_ABSOLUTE \"${KORVAN_SYSTEMD_UNIT_DIR}\")
    set(korvan_unit_dir \"${KORVAN_SYSTEMD_UNIT_DIR}\")
  else()
    set(korvan_unit_dir \"\${CMAKE_INSTALL_PREFIX}/${KORVAN_SYSTEMD_UNIT_DIR}\")
  endif()
  string(MD5 korvan_destination \"\$ENV{DESTDIR}\${korvan_unit_dir} \${KORVAN_SBINDIR}\")
  set(korvan_unit \"${CMAKE_BINARY_DIR}/units/\${korvan_destination}/korvan.service\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/korvan.service.in\" \"\${korvan_unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${korvan_unit_dir}\" TYPE FILE FILES \"\${korvan_unit}\")
  file(REMOVE_RECURSE \"${CMAKE_BINARY_DIR}/units/\${korvan_destination}\")
")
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
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvan-tmpfiles.conf DESTINATION ${KORVAN_TMPFILES_DIR}
        RENAME korvan.conf)

install(FILES ${CMAKE_SOURCE_DIR}/doc/man/korvan.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/doc/man/korvanctl.1 ${CMAKE_SOURCE_DIR}/doc/man/korvan-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Sample configuration files to copy to /opt/qorv/data, and the operator's guide beside them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The operator's guide and the pages it leads through, the simulator's guide, the picture with
# its source, and the Prometheus files with the rules' tests: every file these pages link to is
# installed with them (tests/docs/check-links.sh --installed checks it). Installed, the pages
# lie in one folder, the simulator's guide (tools/ in the source) beside doc/'s, so a link
# between the two source folders loses its "../tools/" or "../doc/" as the pages are installed.
set(KORVAN_GUIDE_PAGES operator install status trace capture upgrading troubleshooting tools security)
list(TRANSFORM KORVAN_GUIDE_PAGES PREPEND ${CMAKE_SOURCE_DIR}/doc/)
list(TRANSFORM KORVAN_GUIDE_PAGES APPEND .md)
list(APPEND KORVAN_GUIDE_PAGES ${CMAKE_SOURCE_DIR}/tools/korvan-sim.md)
set(KORVAN_INSTALLED_PAGES_DIR ${CMAKE_BINARY_DIR}/installed-doc)
set(KORVAN_INSTALLED_PAGES)
foreach(page ${KORVAN_GUIDE_PAGES})
  get_filename_component(name ${page} NAME)
  list(APPEND KORVAN_INSTALLED_PAGES ${KORVAN_INSTALLED_PAGES_DIR}/${name})
endforeach()
install(CODE "
  foreach(page ${KORVAN_GUIDE_PAGES})
    file(READ \"\${page}\" text)
    string(REPLACE \"](../tools/\" \"](\" text \"\${text}\")
    string(REPLACE \"](../doc/\" \"](\" text \"\${text}\")
    get_filename_component(name \"\${page}\" NAME)
    file(WRITE \"${KORVAN_INSTALLED_PAGES_DIR}/\${name}\" \"\${text}\")
  endforeach()
")
install(FILES ${KORVAN_INSTALLED_PAGES} ${CMAKE_SOURCE_DIR}/doc/system.svg
              ${CMAKE_SOURCE_DIR}/doc/system.dot
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/prometheus/korvan-alerts.yml
              ${CMAKE_SOURCE_DIR}/doc/prometheus/korvan-alerts.test.yml
              ${CMAKE_SOURCE_DIR}/doc/prometheus/korvan-scrape.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
# The series the rules' tests are taken from, as end-to-end runs of the daemon wrote them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/prometheus/series
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/korvan.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvan/wireshark)

install(DIRECTORY DESTINATION /opt/qorv/data)
install(DIRECTORY DESTINATION /var/qorv/log)
