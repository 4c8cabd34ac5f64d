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

# CHANGELOG, in Debian's changelog format, is the one changelog: its latest
# entry must be this version, and its date dates the manual page and the
# release in the AppStream metadata. The Debian package carries it as
# changelog.gz, the Windows installer as changelog.txt.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG _korvaden_changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG)
list(GET _korvaden_changelog 0 _korvaden_line)
if(NOT _korvaden_line MATCHES "^korvaden \\(([^) ]+)\\) [a-z-]+; urgency=[a-z]+$")
  message(FATAL_ERROR "CHANGELOG: the first line must be \"korvaden (VERSION) DISTRIBUTION; urgency=URGENCY\", not \"${_korvaden_line}\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG: the latest entry is ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(KORVADEN_RELEASE_DATE "")
foreach(_korvaden_line IN LISTS _korvaden_changelog)
  if(_korvaden_line MATCHES "^ -- .+ <.+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) [0-9:]+ [-+][0-9]+$")
    set(_korvaden_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND _korvaden_months ${CMAKE_MATCH_2} _korvaden_month)
    math(EXPR _korvaden_month "${_korvaden_month} + 1")
    if(_korvaden_month LESS 1)
      break()
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" _korvaden_len)
    set(_korvaden_day ${CMAKE_MATCH_1})
    if(_korvaden_len EQUAL 1)
      set(_korvaden_day 0${_korvaden_day})
    endif()
    if(_korvaden_month LESS 10)
      set(_korvaden_month 0${_korvaden_month})
    endif()
    set(KORVADEN_RELEASE_DATE "${CMAKE_MATCH_3}-${_korvaden_month}-${_korvaden_day}")
    break()
  endif()
endforeach()
if(NOT KORVADEN_RELEASE_DATE)
  message(FATAL_ERROR "CHANGELOG: the latest entry has no trailer line \" -- NAME <MAIL>  Day, DD Mon YYYY HH:MM:SS +ZZZZ\"")
endif()

set(CPACK_PACKAGE_CONTACT "Korvaden maintainers <korvaden@example.org>")

# Reverse-DNS id of the AppStream metadata (software centres).
set(KORVADEN_APPSTREAM_ID org.korvaden.korvaden)
set(KORVADEN_DOCS_DIR ${CMAKE_BINARY_DIR}/package-docs)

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
  # libcurl, linked into the programs for the notification mail, asks for
  # its notice to go along.
  install(FILES ${KORVADEN_WINCURL_DIR}/COPYING DESTINATION . RENAME curl-COPYING.txt)

  # The licence, the notices of mingw-w64's runtime and winpthreads (linked
  # into the programs), the changelog, and the documentation as HTML pages
  # (docs\index.html is the README, docs\guide.html the guide, which the
  # Start Menu entry "korvaden manual" opens), made by cmake/windocs.py
  # with Python-Markdown.
  if(EXISTS /usr/bin/python3)
    set(_korvaden_python /usr/bin/python3)
  else()
    find_program(_korvaden_python python3 REQUIRED)
  endif()
  execute_process(COMMAND ${_korvaden_python} -c "import markdown" RESULT_VARIABLE _korvaden_no_markdown
    OUTPUT_QUIET ERROR_QUIET)
  if(_korvaden_no_markdown)
    message(FATAL_ERROR "The Windows installer's documentation needs Python-Markdown (python3-markdown)")
  endif()
  set(KORVADEN_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-common/copyright CACHE FILEPATH
    "Debian's copyright file of mingw-w64, whose runtime and winpthreads the programs carry")
  if(NOT EXISTS ${KORVADEN_MINGW_COPYRIGHT})
    message(FATAL_ERROR "KORVADEN_MINGW_COPYRIGHT: no file ${KORVADEN_MINGW_COPYRIGHT} (package mingw-w64-common)")
  endif()
  # The manual page's text is in the manual too (korvaden.1.html, rendered
  # by groff).
  find_program(KORVADEN_GROFF groff REQUIRED)
  set(KORVADEN_MAN_DATE ${KORVADEN_RELEASE_DATE})
  configure_file(${PROJECT_SOURCE_DIR}/docs/korvaden.1.in ${KORVADEN_DOCS_DIR}/korvaden.1 @ONLY)
  file(GLOB _korvaden_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(_korvaden_pages ${KORVADEN_DOCS_DIR}/html/index.html ${KORVADEN_DOCS_DIR}/html/korvaden.1.html)
  foreach(_korvaden_doc IN LISTS _korvaden_docs)
    get_filename_component(_korvaden_name ${_korvaden_doc} NAME_WE)
    list(APPEND _korvaden_pages ${KORVADEN_DOCS_DIR}/html/${_korvaden_name}.html)
  endforeach()
  set(_korvaden_windocs ${PROJECT_SOURCE_DIR}/cmake/windocs.py)
  add_custom_command(OUTPUT ${_korvaden_pages}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORVADEN_DOCS_DIR}/html
    COMMAND ${_korvaden_python} ${_korvaden_windocs} html ${KORVADEN_DOCS_DIR}/html
      --manpage ${KORVADEN_DOCS_DIR}/korvaden.1 ${PROJECT_SOURCE_DIR}/README.md ${_korvaden_docs}
    DEPENDS ${_korvaden_windocs} ${PROJECT_SOURCE_DIR}/README.md ${_korvaden_docs}
      ${KORVADEN_DOCS_DIR}/korvaden.1
    COMMENT "The documentation as HTML pages")
  add_custom_command(OUTPUT ${KORVADEN_DOCS_DIR}/LICENSE.txt ${KORVADEN_DOCS_DIR}/changelog.txt
      ${KORVADEN_DOCS_DIR}/mingw-w64-copyright.txt
    # Its own folder: the HTML pages' command, which also makes it, may run
    # at the same time or after it in a parallel build.
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVADEN_DOCS_DIR}
    COMMAND ${_korvaden_python} ${_korvaden_windocs} text ${PROJECT_SOURCE_DIR}/LICENSE ${KORVADEN_DOCS_DIR}/LICENSE.txt
    COMMAND ${_korvaden_python} ${_korvaden_windocs} text ${PROJECT_SOURCE_DIR}/CHANGELOG ${KORVADEN_DOCS_DIR}/changelog.txt
    COMMAND ${_korvaden_python} ${_korvaden_windocs} notices ${KORVADEN_MINGW_COPYRIGHT}
      ${KORVADEN_DOCS_DIR}/mingw-w64-copyright.txt
    DEPENDS ${_korvaden_windocs} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG ${KORVADEN_MINGW_COPYRIGHT}
    COMMENT "The licence, the changelog and mingw-w64's notices")
  add_custom_target(korvaden_docs ALL DEPENDS ${_korvaden_pages} ${KORVADEN_DOCS_DIR}/LICENSE.txt)
  install(FILES ${KORVADEN_DOCS_DIR}/LICENSE.txt ${KORVADEN_DOCS_DIR}/changelog.txt
    ${KORVADEN_DOCS_DIR}/mingw-w64-copyright.txt DESTINATION .)
  install(FILES ${_korvaden_pages} DESTINATION docs)
  # The pictures the pages show, beside them.
  file(GLOB _korvaden_pictures CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${_korvaden_pictures} DESTINATION docs)
elseif(TARGET korvaden)
  install(TARGETS korvaden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(UNIX AND NOT APPLE)
  # The example settings file, where the program's "file does not exist"
  # message points.
  install(FILES ${PROJECT_SOURCE_DIR}/korvaden.ini.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The templates of the systemd user units --schedule writes (systemd's
  # user unit folder is lib/systemd/user on every architecture); the
  # program looks for them beside its bin/.
  install(FILES ${PROJECT_SOURCE_DIR}/app/systemd/korvaden@.service ${PROJECT_SOURCE_DIR}/app/systemd/korvaden@.timer
    DESTINATION lib/systemd/user)

  # The manual page, dated by CHANGELOG; the copyright file in Debian's
  # machine-readable format, made from LICENSE; the changelog. Compressed as
  # Debian wants them (gzip -9n: best, no name or time inside).
  set(KORVADEN_MAN_DATE ${KORVADEN_RELEASE_DATE})
  configure_file(${PROJECT_SOURCE_DIR}/docs/korvaden.1.in ${KORVADEN_DOCS_DIR}/korvaden.1 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG ${KORVADEN_DOCS_DIR}/changelog COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/korvaden.metainfo.xml.in
    ${KORVADEN_DOCS_DIR}/${KORVADEN_APPSTREAM_ID}.metainfo.xml @ONLY)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _korvaden_license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  if(NOT _korvaden_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line before the MIT licence's text")
  endif()
  set(_korvaden_holder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" _korvaden_text)
  string(REGEX REPLACE "\n\n" "\n.\n" _korvaden_text "${_korvaden_text}")
  string(REGEX REPLACE "\n" "\n " _korvaden_text "${_korvaden_text}")
  file(WRITE ${KORVADEN_DOCS_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvaden
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${_korvaden_holder}
License: Expat
 ${_korvaden_text}
")
  add_custom_command(OUTPUT ${KORVADEN_DOCS_DIR}/korvaden.1.gz ${KORVADEN_DOCS_DIR}/changelog.gz
    COMMAND gzip -9nkf korvaden.1 changelog
    DEPENDS ${KORVADEN_DOCS_DIR}/korvaden.1 ${KORVADEN_DOCS_DIR}/changelog
    WORKING_DIRECTORY ${KORVADEN_DOCS_DIR}
    COMMENT "Compressing the manual page and the changelog")
  add_custom_target(korvaden_docs ALL DEPENDS ${KORVADEN_DOCS_DIR}/korvaden.1.gz ${KORVADEN_DOCS_DIR}/changelog.gz)
  install(FILES ${KORVADEN_DOCS_DIR}/korvaden.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The README as installed: its licence link names the copyright file,
  # which holds the licence there (Debian keeps no second licence file).
  file(READ ${PROJECT_SOURCE_DIR}/README.md _korvaden_readme)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  string(REPLACE "](LICENSE)" "](copyright)" _korvaden_readme "${_korvaden_readme}")
  file(WRITE ${KORVADEN_DOCS_DIR}/README.md "${_korvaden_readme}")
  install(FILES ${KORVADEN_DOCS_DIR}/copyright ${KORVADEN_DOCS_DIR}/changelog.gz
    ${KORVADEN_DOCS_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The benchmark's page, which docs/ link to.
  install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
  file(GLOB _korvaden_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${_korvaden_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES ${KORVADEN_DOCS_DIR}/${KORVADEN_APPSTREAM_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  set(_korvaden_app ${PROJECT_SOURCE_DIR}/app)
  install(FILES ${_korvaden_app}/korvaden.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_korvaden_app}/icons/korvaden.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${_korvaden_app}/icons/korvaden.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
endif()

set(CPACK_PACKAGE_NAME korvaden)
set(CPACK_PACKAGE_VENDOR "Korvaden")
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
  "libqt6widgets6 (>= ${_korvaden_qt}), libqt6gui6 (>= ${_korvaden_qt}), libqt6core6 (>= ${_korvaden_qt}), libmariadb3, libcurl4 (>= 7.85), libstdc++6, libc6")
include(CPack)
