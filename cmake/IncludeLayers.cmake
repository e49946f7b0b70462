# cmake -DFOLDER=<folder> -DREACH=<folder>|... -DFILES=<file>|... [-DSTAMP=<file>] -P IncludeLayers.cmake
#
# The include check of one folder of the runtime's layers
# (components/kestrova-runtime/README.md): every file of FOLDER may include the
# runtime headers of the folders in REACH (its own and those below it) and no
# other, neither by their public path (kestrova/runtime/<folder>/...) nor by a
# relative path into a sibling folder (../<folder>/...). Fails naming each
# offending line; writes STAMP when all pass.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" reach "${REACH}")
string(REPLACE "|" ";" files "${FILES}")
set(offences "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    set(target "")
    if(line MATCHES "[\"<]kestrova/runtime/([a-z_]+)/")
      set(target "${CMAKE_MATCH_1}")
    elseif(line MATCHES "\"\\.\\./([a-z_]+)/")
      set(target "${CMAKE_MATCH_1}")
    endif()
    if(target STREQUAL "" OR target IN_LIST reach)
      continue()
    endif()
    string(STRIP "${line}" line)
    string(APPEND offences "\n  ${file}: ${line} (${target} is not below ${FOLDER})")
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "The runtime folder ${FOLDER} includes headers of folders above it; "
                      "call upwards through the table of required functions "
                      "(kestrova/runtime/profiles/profile_config.hpp):${offences}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
