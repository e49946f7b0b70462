# Shared settings of every Kestrova target.
add_library(kestrova_options INTERFACE)
target_compile_options(kestrova_options INTERFACE -Wall -Wextra -Wpedantic)
# Every file compiles with -pthread (it defines _REENTRANT): the libraries
# found through pkg-config add it to their users' flags, and a precompiled
# header made without it is refused in their files, which then compile every
# header again.
target_compile_options(kestrova_options INTERFACE -pthread)
target_compile_definitions(kestrova_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  KESTROVA_VERSION="${PROJECT_VERSION}")
# KESTROVA_SANITIZE_LEFT_OUT names checks of the undefined-behaviour
# sanitizer that the build leaves out (the fuzz preset, docs/BUILD.md).
set(KESTROVA_SANITIZE_LEFT_OUT "" CACHE STRING "Checks of -fsanitize=undefined to leave out (comma-separated)")
if(KESTROVA_SANITIZE)
  target_compile_options(kestrova_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(KESTROVA_SANITIZE_LEFT_OUT)
    target_compile_options(kestrova_options INTERFACE -fno-sanitize=${KESTROVA_SANITIZE_LEFT_OUT})
  endif()
  target_link_options(kestrova_options INTERFACE -fsanitize=address,undefined)
endif()

# Build time (docs/BUILD.md): the sources of a target compile in unity batches,
# on top of a precompiled header of what nearly every file includes.
option(KESTROVA_UNITY "Compile the sources of each target in unity batches" ON)
set(KESTROVA_UNITY_BATCH_SIZE 64 CACHE STRING "Source files per unity batch")
option(KESTROVA_PCH "Give each target a precompiled header" ON)
set(KESTROVA_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)
# Compile options of the test programs (the targets given TESTS below), after
# the build type's: the ci preset builds the programs with -Og and their test
# programs with -O0, which compile faster and run only the tests' own code
# unoptimised (docs/BUILD.md).
set(KESTROVA_TEST_PROGRAM_OPTIONS "" CACHE STRING "Compile options of the test programs")

# kestrova_build_settings(<target> [TESTS] [ASIO] [MAX_BATCH <files>])
# Unity batches and the precompiled header of one target. TESTS adds GoogleTest
# to the header, ASIO adds Boost.Asio (only for targets whose sources use it).
# MAX_BATCH caps the batches of a target whose files take so much memory that
# a batch of KESTROVA_UNITY_BATCH_SIZE would pass about 3 GB (docs/BUILD.md).
# Targets of one kind share one precompiled header, built once by the target
# kestrova_pch_<kind> with the same flags.
# A file that cannot join a batch is marked in its folder's CMakeLists.txt with
#   set_source_files_properties(src/x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
function(kestrova_build_settings target)
  cmake_parse_arguments(ARG "TESTS;ASIO" "MAX_BATCH" "" ${ARGN})
  if(ARG_TESTS AND KESTROVA_TEST_PROGRAM_OPTIONS)
    target_compile_options(${target} PRIVATE ${KESTROVA_TEST_PROGRAM_OPTIONS})
  endif()
  if(KESTROVA_UNITY)
    set(batch_size ${KESTROVA_UNITY_BATCH_SIZE})
    if(ARG_MAX_BATCH AND (batch_size EQUAL 0 OR batch_size GREATER ARG_MAX_BATCH))
      set(batch_size ${ARG_MAX_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${batch_size})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # In a batch GCC takes the sources for headers and warns about every
      # coroutine frame of a file-local type.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(NOT KESTROVA_PCH)
    return()
  endif()
  set(kind common)
  set(headers ${KESTROVA_PCH_DIR}/common.hpp)
  set(libs kestrova_options nlohmann_json::nlohmann_json)
  if(ARG_ASIO)
    string(APPEND kind _asio)
    list(APPEND headers ${KESTROVA_PCH_DIR}/asio.hpp)
    list(APPEND libs Boost::headers Threads::Threads)
  endif()
  if(ARG_TESTS)
    string(APPEND kind _tests)
    list(APPEND headers ${KESTROVA_PCH_DIR}/tests.hpp)
    list(APPEND libs GTest::gmock GTest::gtest)
  endif()
  set(owner kestrova_pch_${kind})
  if(NOT TARGET ${owner})
    set(owner_source ${PROJECT_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${owner_source} CONTENT "// Builds the precompiled header ${owner}.\n")
    add_library(${owner} OBJECT ${owner_source})
    target_link_libraries(${owner} PRIVATE ${libs})
    if(ARG_TESTS AND KESTROVA_TEST_PROGRAM_OPTIONS)
      # The header is refused where it was made with other optimisation.
      target_compile_options(${owner} PRIVATE ${KESTROVA_TEST_PROGRAM_OPTIONS})
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# kestrova_component(<target> [ASIO] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library from src/*.cpp (every sub-folder) with public headers in include/.
function(kestrova_component target)
  cmake_parse_arguments(ARG "ASIO" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC kestrova_options ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(ARG_ASIO)
      kestrova_build_settings(${target} ASIO)
    else()
      kestrova_build_settings(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE kestrova_options ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# kestrova_tests(<name> [ASIO] [MAX_BATCH <files>] LIBS ... [SOURCES ...])
# One test program from tests/*.cpp of the current folder (every sub-folder),
# or from SOURCES. MAX_BATCH as for kestrova_build_settings.
function(kestrova_tests name)
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO" "MAX_BATCH" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(settings TESTS)
  if(ARG_ASIO)
    list(APPEND settings ASIO)
  endif()
  if(ARG_MAX_BATCH)
    list(APPEND settings MAX_BATCH ${ARG_MAX_BATCH})
  endif()
  kestrova_build_settings(${name} ${settings})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KESTROVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESTROVA_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT ${KESTROVA_TEST_TIMEOUT})
endfunction()

# kestrova_asio_free_headers(<target> [EXCEPT <header> ...])
# Fails the build when a public header of the component, other than those
# listed after EXCEPT (paths below include/), pulls in Boost.Asio or Beast: one
# file includes every such header alone, without the precompiled header, and
# stops at the first that brings Asio's or Beast's configuration header in.
function(kestrova_asio_free_headers target)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  set(include_dir ${CMAKE_CURRENT_SOURCE_DIR}/include)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir} ${include_dir}/*.hpp)
  if(ARG_EXCEPT)
    list(REMOVE_ITEM headers ${ARG_EXCEPT})
  endif()
  list(SORT headers)
  set(text "// Generated by kestrova_asio_free_headers: every public header of ${target}\n// that must not pull in Boost.Asio or Beast (docs/BUILD.md).\n")
  foreach(header ${headers})
    string(APPEND text "#include \"${header}\"\n"
      "#if !defined(KESTROVA_ASIO_FOUND) && (defined(BOOST_ASIO_DETAIL_CONFIG_HPP) || defined(BOOST_BEAST_CORE_DETAIL_CONFIG_HPP))\n"
      "#define KESTROVA_ASIO_FOUND\n"
      "#error \"${header} pulls in Boost.Asio or Beast: declare coroutines with kestrova/base/async/awaitable_fwd.hpp and include Asio in the .cpp (docs/BUILD.md)\"\n"
      "#endif\n")
  endforeach()
  set(check_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_asio_free.cpp)
  file(CONFIGURE OUTPUT ${check_source} CONTENT "${text}")
  add_library(${target}_asio_free OBJECT ${check_source})
  target_link_libraries(${target}_asio_free PRIVATE ${target})
  set_target_properties(${target}_asio_free PROPERTIES UNITY_BUILD OFF)
endfunction()
