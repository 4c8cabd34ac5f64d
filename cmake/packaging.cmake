# Installation and the packages: the Debian package on Linux, the Windows
# installer (NSIS) in a Windows build.
#
#   cmake --install BUILD --prefix /usr/local     the program, its desktop entry and icons
#   (cd BUILD && cpack)                            korvaden_VERSION_ARCH.deb
#   (cd BUILD-WIN && cpack)                        korvaden-VERSION-win64.exe (needs makensis)
#
# The client library is loaded at run time, so nothing links it; the Debian
# package still depends on it because the program cannot connect without it,
# and the Windows installer brings its own (KORVADEN_WINCLIENT_DIR).

include(GNUInstallDirs)

if(WIN32)
  # Everything in one folder: the example settings file and the client
  # library next to korvaden.exe, where the program's messages point.
  if(TARGET korvaden)
    install(TARGETS korvaden RUNTIME DESTINATION .)
    # The console twin, korvaden.com, for cmd, PowerShell and scripts.
    install(TARGETS korvaden_console RUNTIME DESTINATION .)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/korvaden.ini.example DESTINATION .)
  # MariaDB Connector/C is under the LGPL 2.1: its licence goes with it.
  install(FILES ${KORVADEN_WINCLIENT_DIR}/libmariadb.dll DESTINATION .)
  install(FILES ${KORVADEN_WINCLIENT_DIR}/COPYING.LIB DESTINATION . RENAME libmariadb-COPYING.LIB.txt)
elseif(TARGET korvaden)
  install(TARGETS korvaden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(UNIX AND NOT APPLE)
  # The example settings file, where the program's "file does not exist"
  # message points.
  install(FILES ${PROJECT_SOURCE_DIR}/korvaden.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(_korvaden_app ${PROJECT_SOURCE_DIR}/app)
  install(FILES ${_korvaden_app}/korvaden.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_korvaden_app}/icons/korvaden.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${_korvaden_app}/icons/korvaden.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
endif()

set(CPACK_PACKAGE_NAME korvaden)
set(CPACK_PACKAGE_VENDOR "Korvaden")
set(CPACK_PACKAGE_CONTACT "Korvaden maintainers <korvaden@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Copies the active students of a school database into a WordPress site's users")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvaden reads the active students of the school-management database and gives
every student who has no account yet a user of the same id on the WordPress
site, writing straight into the site's MySQL users table.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY korvaden)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # korvaden-1.0.0.0-win64.exe, from cmake/nsis/NSIS.template.in.
  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-win64")
  list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake/nsis)
  set(CPACK_NSIS_PACKAGE_NAME "Korvaden ${CPACK_PACKAGE_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "Korvaden")
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/app/icons/korvaden.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/app/icons/korvaden.ico)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Qt keeps its binary interface within a major version, but a program built
# against one minor release may use what that release added.
set(_korvaden_qt "${Qt6Core_VERSION_MAJOR}.${Qt6Core_VERSION_MINOR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6widgets6 (>= ${_korvaden_qt}), libqt6gui6 (>= ${_korvaden_qt}), libqt6core6 (>= ${_korvaden_qt}), libmariadb3, libstdc++6, libc6")
include(CPack)
