# What a Debian package of the programs holds, and how CPack builds it
# (scripts/package): the three programs in /usr/bin, the desktop entry and
# icon of the window, manual pages, the README, the licence and the bash
# completion of the command line. Tests and benchmarks are never installed.
#
# Included from the top CMakeLists.txt after the programs' folders and before
# tests/, which holds the test of the built package.

# The version header is part of the same story: one number, from
# project(VERSION), for the programs and the package alike.
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

option(SORVIK_PACKAGE_TEST "Register the test of the built .deb (label package; scripts/package runs it)" OFF)

include(GNUInstallDirs)
# Directories of the package as dpkg expects them, whatever the umask of the
# build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(SORVIK_PACKAGE_NAME velmora-sorvik)
set(_sorvik_packaging ${PROJECT_SOURCE_DIR}/packaging)

set(_sorvik_programs sorvik-cli sorvik-gateway-sim)
if(SORVIK_GUI)
  list(PREPEND _sorvik_programs sorvik)
endif()
install(TARGETS ${_sorvik_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, given the version and compressed as Debian ships them; -n
# keeps the name and time out of the archive, so the same page gives the same
# bytes.
find_program(SORVIK_GZIP gzip REQUIRED)
set(_sorvik_man_pages)
foreach(_program IN LISTS _sorvik_programs)
  set(_page ${PROJECT_BINARY_DIR}/packaging/man-pages/${_program}.1)
  set(_copy ${PROJECT_BINARY_DIR}/packaging/man/${_program}.1)
  configure_file(${_sorvik_packaging}/man/${_program}.1 ${_page} @ONLY)
  add_custom_command(OUTPUT ${_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_page} ${_copy}
    COMMAND ${SORVIK_GZIP} -9 -n -f ${_copy}
    DEPENDS ${_page}
    COMMENT "Compressing the manual page of ${_program}"
    VERBATIM)
  list(APPEND _sorvik_man_pages ${_copy}.gz)
endforeach()
add_custom_target(sorvik_man_pages ALL DEPENDS ${_sorvik_man_pages})
install(FILES ${_sorvik_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The service: its program, its manual page (section 8), its systemd unit
# and system user, and an example of its settings, which the package's
# postinst copies to /etc/velmora-sorvik/ when there is none.
install(TARGETS sorvikd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(_page ${PROJECT_BINARY_DIR}/packaging/man-pages/sorvikd.8)
set(_copy ${PROJECT_BINARY_DIR}/packaging/man/sorvikd.8)
configure_file(${_sorvik_packaging}/man/sorvikd.8 ${_page} @ONLY)
add_custom_command(OUTPUT ${_copy}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${_page} ${_copy}
  COMMAND ${SORVIK_GZIP} -9 -n -f ${_copy}
  DEPENDS ${_page}
  COMMENT "Compressing the manual page of sorvikd"
  VERBATIM)
add_custom_target(sorvik_man_page_service ALL DEPENDS ${_copy}.gz)
install(FILES ${_copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_sorvik_packaging}/systemd/sorvikd.service DESTINATION lib/systemd/system)
install(FILES ${_sorvik_packaging}/systemd/sorvikd.sysusers DESTINATION lib/sysusers.d RENAME velmora-sorvik.conf)
install(FILES ${_sorvik_packaging}/sorvikd.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SORVIK_PACKAGE_NAME}/examples)

# Everything the package takes from the build: scripts/package builds this
# target alone, not the tests.
add_custom_target(sorvik_package_contents)
add_dependencies(sorvik_package_contents ${_sorvik_programs} sorvikd sorvik_man_pages sorvik_man_page_service)

if(SORVIK_GUI)
  # lintian's verdicts that the package overrules: only spellings that are
  # the service's own, in the window's texts.
  install(FILES ${_sorvik_packaging}/lintian/velmora-sorvik DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
  install(FILES ${_sorvik_packaging}/velmora-sorvik.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_sorvik_packaging}/velmora-sorvik.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
install(FILES ${_sorvik_packaging}/bash-completion/sorvik-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SORVIK_PACKAGE_NAME})
# The changelog of a native package, compressed as Debian ships it; its
# first entry must name the version being built.
file(STRINGS ${_sorvik_packaging}/changelog _sorvik_changelog_top LIMIT_COUNT 1)
if(NOT _sorvik_changelog_top MATCHES "^${SORVIK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins '${_sorvik_changelog_top}': "
    "its first entry must be ${SORVIK_PACKAGE_NAME} (${PROJECT_VERSION})")
endif()
set(_sorvik_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${_sorvik_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${_sorvik_packaging}/changelog ${_sorvik_changelog}
  COMMAND ${SORVIK_GZIP} -9 -n -f ${_sorvik_changelog}
  DEPENDS ${_sorvik_packaging}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(sorvik_changelog ALL DEPENDS ${_sorvik_changelog}.gz)
add_dependencies(sorvik_package_contents sorvik_changelog)
install(FILES ${_sorvik_changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SORVIK_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SORVIK_PACKAGE_NAME}
  RENAME copyright)

# ---------------------------------------------------------------- CPack

# The package's file name, also for scripts/package and the package test;
# the architecture as dpkg names it.
execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE _sorvik_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _sorvik_arch_rc)
if(NOT _sorvik_arch_rc EQUAL 0 OR _sorvik_arch STREQUAL "")
  set(_sorvik_arch unknown)
endif()
set(CPACK_DEBIAN_FILE_NAME ${SORVIK_PACKAGE_NAME}_${PROJECT_VERSION}_${_sorvik_arch}.deb)
set(SORVIK_PACKAGE_FILE ${PROJECT_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME} CACHE INTERNAL "The .deb that CPack writes")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SORVIK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Velmora Sorvik developers")
set(CPACK_PACKAGE_CONTACT "Velmora Sorvik developers <sorvik-dev@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for the Velmora Sorvik SMS gateway web service")
# The long description as dpkg shows it: lines of at most 79 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A business account's client of the Velmora Sorvik SMS gateway: it submits"
  "short messages (text, or 8-bit binary with an optional user data header),"
  "pings the gateway, receives messages and delivery reports by polling or from"
  "an HTTP push listener, answers by keyword, and logs all of it, the complete"
  "HTTP traffic included. It speaks SOAP 1.1 over HTTP or HTTPS with client"
  "certificates."
  ""
  "The package holds the window program sorvik, the command-line front end"
  "sorvik-cli, the service sorvikd with its systemd unit (not enabled) and the"
  "gateway simulator sorvik-gateway-sim.")

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_sorvik_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The service's user and settings file are made at configure time.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_sorvik_packaging}/debian-scripts/postinst ${_sorvik_packaging}/debian-scripts/postrm)
# The completion file of sorvik-cli works only with bash-completion installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
if(SORVIK_GUI)
  # Qt loads its platform plugins (X11, Wayland) at run time, so the library
  # dependencies alone would not name them.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
endif()

include(CPack)
