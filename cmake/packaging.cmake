# Installation and the Debian package.
#
#   cmake --install BUILD --prefix /usr/local     the program, its desktop entry and icons
#   (cd BUILD && cpack)                            korvaden_VERSION_ARCH.deb
#
# The client library is loaded at run time, so nothing links it; the package
# still depends on it because the program cannot connect without it.

include(GNUInstallDirs)

if(TARGET korvaden)
  install(TARGETS korvaden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The example settings file, where the program's "file does not exist"
# message points.
if(UNIX AND NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/korvaden.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(UNIX AND NOT APPLE)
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
set(CPACK_STRIP_FILES ON)
include(CPack)
