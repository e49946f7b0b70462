# cmake -DROOT=<repository> -P shared_texts_test.cmake
#
# Texts that several subsystems answer with are defined in one header and
# used from there: each text below may stand as a literal in exactly one
# place of the product's sources (components and apps, their tests aside).
cmake_minimum_required(VERSION 3.25)
set(shared_texts "账号工程不存在")
file(GLOB_RECURSE sources
  "${ROOT}/components/*/include/*.hpp" "${ROOT}/components/*/src/*.hpp" "${ROOT}/components/*/src/*.cpp"
  "${ROOT}/apps/*/src/*.hpp" "${ROOT}/apps/*/src/*.cpp")
set(offences "")
foreach(text IN LISTS shared_texts)
  set(places "")
  foreach(file IN LISTS sources)
    file(READ "${file}" content)
    string(REGEX MATCHALL "\"${text}\"" found "${content}")
    foreach(one IN LISTS found)
      list(APPEND places "${file}")
    endforeach()
  endforeach()
  list(LENGTH places count)
  if(NOT count EQUAL 1)
    list(JOIN places "\n    " listed)
    string(APPEND offences "\n  \"${text}\" stands in ${count} places, not one:\n    ${listed}")
  endif()
endforeach()
if(offences)
  message(FATAL_ERROR "Shared texts defined more than once:${offences}")
endif()
