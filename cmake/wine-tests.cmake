# Tests of the Windows build, run under Wine by ctest.
#
# In a build configured with cmake/mingw-w64.cmake, after enable_testing():
#
#   include(cmake/wine-tests.cmake)
#   add_test(NAME db_tests COMMAND db_tests)          # db_tests.exe under Wine
#   set_tests_properties(db_tests PROPERTIES FIXTURES_REQUIRED wineprefix)
#
# This adds the fixture tests wineprefix_start and wineprefix_stop: ctest
# makes one Wine prefix (and one Xvfb display, for the window tests) before
# the first test that needs it and removes both after the last, whether
# tests failed or not; `ctest -R db_tests` runs them as well. Their location
# is in wineprefix.env in the build folder, where scripts/wine-run (the
# CMAKE_CROSSCOMPILING_EMULATOR) finds it. A test that runs without the
# fixture still runs, in a throwaway prefix of its own (10 s slower).
#
# One fixture rather than a prefix per test: making a prefix takes about
# 10 s, a program start in a running one under 0.1 s. Rather than a wrapper
# around the whole ctest run: a plain ctest in the build folder, with any
# selection of tests, works as it is. An interrupted run never reaches
# wineprefix_stop; scripts/wineprefix cleans up after it by itself.
#
# gtest_discover_tests works: it lists a program's cases by running it right
# after the build, outside any ctest run, so in a throwaway prefix (about
# 10 s more per build of that program). Give it
# PROPERTIES FIXTURES_REQUIRED wineprefix, or each case runs in a throwaway
# prefix of its own. One add_test per test program avoids both costs.
#
# Only one ctest run at a time per build folder: a second one's
# wineprefix_start would remove the first one's prefix.

if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  return()
endif()

set(_korvaden_wine_state "${CMAKE_BINARY_DIR}/wineprefix.env")
set(_korvaden_wine_scripts "${CMAKE_CURRENT_LIST_DIR}/../scripts")

if(NOT TEST wineprefix_start)
  add_test(NAME wineprefix_start
    COMMAND "${_korvaden_wine_scripts}/wineprefix" start "${_korvaden_wine_state}" --xvfb)
  add_test(NAME wineprefix_stop
    COMMAND "${_korvaden_wine_scripts}/wineprefix" stop "${_korvaden_wine_state}")
  set_tests_properties(wineprefix_start PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 180)
  set_tests_properties(wineprefix_stop PROPERTIES FIXTURES_CLEANUP wineprefix TIMEOUT 60)
endif()
