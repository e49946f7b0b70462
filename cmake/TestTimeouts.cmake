# CTest time-outs (docs/BUILD.md): every test has one near its real need, so
# that a hang ends in a minute or a few and names its test instead of using
# up the suite's time. The figures allow about five times what a test takes
# on a busy 16-core machine, for a loaded 2-core one.
#
# KESTROVA_TEST_TIMEOUT: each case of a GoogleTest program, unless named in
# kestrova_test_timeouts below.
set(KESTROVA_TEST_TIMEOUT 60)

# kestrova_test_timeouts(<test program> <seconds> <test>...)
# Longer time-outs for the named cases of a GoogleTest program, which
# gtest_discover_tests (in the same folder, called before this) lists only
# when CTest runs. The names are checked then: a case renamed or removed
# stops CTest with the name to mend here. A program this build tree has not
# built (the asan tree builds only the fuzz targets) lists nothing to check.
function(kestrova_test_timeouts program seconds)
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_timeouts_${seconds}.cmake)
  set(text "if(NOT DEFINED ${program}_TESTS)\n  return()\nendif()\n")
  foreach(test IN LISTS ARGN)
    string(APPEND text
      "list(FIND ${program}_TESTS \"${test}\" found)\n"
      "if(found EQUAL -1)\n"
      "  message(FATAL_ERROR \"${test}: no such test in ${program}; mend its time-out in ${CMAKE_CURRENT_LIST_FILE}\")\n"
      "endif()\n"
      "set_tests_properties(\"${test}\" PROPERTIES TIMEOUT ${seconds})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
