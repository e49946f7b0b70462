# The linker and the archives (docs/BUILD.md). Linking the test programs is a
# large part of a clean build: mold links them several times faster than the
# default (bfd), gold is the fall-back. KESTROVA_LINKER empty picks the first
# that works of mold and gold; a name (mold, gold, lld, bfd) asks for that one,
# "default" leaves the compiler's own.
set(KESTROVA_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: mold, else gold, else the default; \"default\": the compiler's own)")
include(CheckLinkerFlag)
if(KESTROVA_LINKER STREQUAL "")
  set(kestrova_linkers mold gold)
elseif(KESTROVA_LINKER STREQUAL "default")
  set(kestrova_linkers "")
else()
  set(kestrova_linkers ${KESTROVA_LINKER})
endif()
set(kestrova_linker_used "the compiler's default")
foreach(linker ${kestrova_linkers})
  # The check's result is kept in the cache only while it succeeds, so that a
  # linker installed after the first configure is taken up by the next one.
  check_linker_flag(CXX -fuse-ld=${linker} KESTROVA_LINKER_${linker}_WORKS)
  if(KESTROVA_LINKER_${linker}_WORKS)
    add_link_options(-fuse-ld=${linker})
    set(kestrova_linker_used ${linker})
    break()
  endif()
  unset(KESTROVA_LINKER_${linker}_WORKS CACHE)
endforeach()
if(NOT KESTROVA_LINKER STREQUAL "" AND NOT KESTROVA_LINKER STREQUAL "default"
   AND NOT kestrova_linker_used STREQUAL KESTROVA_LINKER)
  message(FATAL_ERROR "KESTROVA_LINKER=${KESTROVA_LINKER}: the compiler cannot link with -fuse-ld=${KESTROVA_LINKER}")
endif()
message(STATUS "Linker: ${kestrova_linker_used}")

# The static libraries are thin archives: they list their object files instead
# of holding a copy, so that building one is no more than writing its index.
# They serve this build tree alone, as every one of them does here.
option(KESTROVA_THIN_ARCHIVES "Build the static libraries as thin archives" ON)
if(KESTROVA_THIN_ARCHIVES)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
