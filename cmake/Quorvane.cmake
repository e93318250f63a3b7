# quorvane_sources(<out> <glob>): every file matching <glob> below the calling
# folder, less those in a subfolder that has a CMakeLists.txt of its own: a
# nested folder with its own list is a library (or test binary) of its own.
function(quorvane_sources out pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS lists)
    get_filename_component(nested ${list_file} DIRECTORY)
    set(kept "")
    foreach(source IN LISTS found)
      string(FIND "${source}" "${nested}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(found ${kept})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quorvane_library(<name> [DEPS ...]): the static library quorvane_<name> from
# every .cpp of the calling folder (see quorvane_sources). <name> is the
# folder's path under src/ with "/" as "_" (src/ai/providers is ai_providers).
# Headers are included by their path from src/. Which library may depend on
# which is declared in scripts/layers and checked by scripts/check-layering.
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quorvane_sources(sources "*.cpp")
  add_library(quorvane_${name} STATIC ${sources})
  target_include_directories(quorvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorvane_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # Most of a library file's compile time is the same standard, JSON and
  # curl headers; batches parse them once. A file whose file-local names
  # clash with a neighbour's is marked SKIP_UNITY_BUILD_INCLUSION in its
  # folder's list.
  if(QUORVANE_UNITY_LIBRARIES)
    set_target_properties(quorvane_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVANE_UNITY_BATCH})
  endif()
endfunction()

# quorvane_tests(<folder> [DEPS ...]): one GoogleTest binary <folder>_tests
# from every .cpp of the calling tests/<path> (see quorvane_sources),
# registered with ctest. <folder> is the library's name (tests/ai/providers
# is ai_providers).
function(quorvane_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quorvane_sources(sources "*.cpp")
  add_executable(${folder}_tests ${sources})
  target_include_directories(${folder}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test run checks that nothing blocks where nothing may, in the
  # children it starts too.
  target_sources(${folder}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/blocking_checks_on.cpp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/blocking_checks_on.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Test code is mostly template expansion of GoogleTest and the codec; its
  # own speed matters little, the code under test keeps full optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${folder}_tests PRIVATE -Og)
  endif()
  # For the few tests that take every descriptor away: the sanitizers'
  # runtime then cannot do its own checks (it opens a pipe to probe memory).
  if(QUORVANE_SANITIZE)
    target_compile_definitions(${folder}_tests PRIVATE QUORVANE_SANITIZE_BUILD=1)
    # The children's sanitizer reports, kept where `make test` finds them.
    target_sources(${folder}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/children_sanitizer_reports.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/children_sanitizer_reports.cpp PROPERTIES
      SKIP_UNITY_BUILD_INCLUSION ON
      COMPILE_DEFINITIONS QUORVANE_SANITIZER_REPORTS="${CMAKE_BINARY_DIR}/sanitizer-reports")
  endif()
  # Every test file pulls in the same few megabytes of GoogleTest and JSON
  # headers; compiling them in batches parses those once per batch.
  if(QUORVANE_UNITY_TESTS)
    set_target_properties(${folder}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVANE_UNITY_BATCH})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${folder}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder})
endfunction()

# quorvane_embed(<target> <symbol> <file>): compiles <file> (under resources/,
# or an absolute path such as a file generated in the build tree) into
# <target> as `extern const std::string_view <symbol>` in namespace
# quorvane::resources, so nothing is read from disk at run time.
function(quorvane_embed target symbol file)
  if(IS_ABSOLUTE ${file})
    set(source ${file})
  else()
    set(source ${CMAKE_SOURCE_DIR}/${file})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${output})
endfunction()

# quorvane_test_limit(<folder> TIMEOUT <seconds> [SOAK] TESTS <name>...):
# tests of <folder>_tests that are long by nature get a limit of their own,
# which the suite's default (`ctest --timeout`) does not override, and the
# label "long" beside their folder's, so `ctest -L long` picks them. Set the
# limit from the test's time on two loaded cores and in the sanitizer build,
# with a wide margin. SOAK marks a stress test whose length is a setting
# (QUORVANE_SOAK_ROUNDS): it is labelled "soak" too, and while that setting is
# given (`make soak`) its limit is lifted. The tests are named as GoogleTest
# lists them; the properties are set once the binary's tests are discovered.
function(quorvane_test_limit folder)
  cmake_parse_arguments(ARG "SOAK" "TIMEOUT" "TESTS" ${ARGN})
  get_property(count DIRECTORY PROPERTY QUORVANE_TEST_LIMIT_FILES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY QUORVANE_TEST_LIMIT_FILES ${count})
  set(labels "${folder};long")
  set(text "set(quorvane_limit ${ARG_TIMEOUT})\n")
  if(ARG_SOAK)
    set(labels "${labels};soak")
    string(APPEND text "if(DEFINED ENV{QUORVANE_SOAK_ROUNDS})\n  set(quorvane_limit 86400)\nendif()\n")
  endif()
  foreach(test IN LISTS ARG_TESTS)
    string(APPEND text "set_tests_properties(\"${test}\" PROPERTIES TIMEOUT \${quorvane_limit} LABELS \"${labels}\")\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${folder}_test_limits_${count}.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
