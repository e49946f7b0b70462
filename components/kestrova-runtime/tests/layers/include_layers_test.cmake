# cmake -DCHECK=<IncludeLayers.cmake> -DCASES=<this folder> -P include_layers_test.cmake
# Runs the include check of the runtime's layers on the files of this folder,
# each as a file of one folder with that folder's reach, and compares what it
# answers with what it must.
cmake_minimum_required(VERSION 3.25)
set(failures "")

# check_case(<file> <folder> <reach> <expected: pass or the text of the refusal>)
function(check_case file folder reach expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} "-DREACH=${reach}" "-DFILES=${CASES}/${file}" -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      set(failures "${failures}\n${file}: refused, must pass:\n${output}" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(result EQUAL 0)
    set(failures "${failures}\n${file}: passed, must be refused" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    set(failures "${failures}\n${file}: refused without \"${expected}\":\n${output}" PARENT_SCOPE)
  endif()
endfunction()

check_case(lower_includes_higher.hpp profiles "profiles"
  "kestrova/runtime/conversation/submission.hpp\" (conversation is not below profiles)")
check_case(relative_into_higher.hpp gateway "gateway|models|services|research|profiles"
  "../account/account_http.hpp\" (account is not below gateway)")
check_case(includes_below.hpp account "account|gateway|models|services|research|profiles" pass)

if(failures)
  message(FATAL_ERROR "The include check answered wrongly:${failures}")
endif()
