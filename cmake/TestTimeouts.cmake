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
  kestrova_test_case_property(${program} TIMEOUT ${seconds} "time-out" ${ARGN})
endfunction()

# kestrova_test_costs(<test program> <seconds> <test>...)
# The COST of the named cases of a GoogleTest program, checked as the
# time-outs are: about the seconds each takes on a busy machine. CTest starts
# the tests of a level in descending cost; a clean clone has no timings of
# its own, so without these the long cases start wherever their program's
# place in the suite puts them and end the parallel part with one job idle.
function(kestrova_test_costs program seconds)
  kestrova_test_case_property(${program} COST ${seconds} "cost" ${ARGN})
endfunction()

function(kestrova_test_case_property program property value what)
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  # Numbered by the folder's include files, so that two calls for one program
  # with the same figure write two files instead of the second replacing the first.
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(LENGTH included number)
  string(TOLOWER ${property} suffix)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_${suffix}_${value}_${number}.cmake)
  set(text "if(NOT DEFINED ${program}_TESTS)\n  return()\nendif()\n")
  foreach(test IN LISTS ARGN)
    string(APPEND text
      "list(FIND ${program}_TESTS \"${test}\" found)\n"
      "if(found EQUAL -1)\n"
      "  message(FATAL_ERROR \"${test}: no such test in ${program}; mend its ${what} in ${CMAKE_CURRENT_LIST_FILE}\")\n"
      "endif()\n"
      "set_tests_properties(\"${test}\" PROPERTIES ${property} ${value})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
