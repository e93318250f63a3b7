# quorvane_library(<folder> [DEPS ...]): the static library quorvane_<folder>
# from every .cpp in the calling src/<folder>. Headers are included as
# "<folder>/<file>.hpp" from src/.
function(quorvane_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(quorvane_${folder} STATIC ${sources})
  target_include_directories(quorvane_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorvane_${folder} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# quorvane_tests(<folder> [DEPS ...]): one GoogleTest binary <folder>_tests
# from every .cpp in the calling tests/<folder>, registered with ctest.
function(quorvane_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${folder}_tests ${sources})
  target_include_directories(${folder}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test code is mostly template expansion of GoogleTest and the codec; its
  # own speed matters little, the code under test keeps full optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${folder}_tests PRIVATE -Og)
  endif()
  # Every test file pulls in the same few megabytes of GoogleTest and JSON
  # headers; compiling them in batches parses those once per batch.
  if(QUORVANE_UNITY_TESTS)
    set_target_properties(${folder}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVANE_UNITY_BATCH})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${folder}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder})
endfunction()

# quorvane_embed(<target> <symbol> <file>): compiles <file> (under resources/)
# into <target> as `extern const std::string_view <symbol>` in namespace
# quorvane::resources, so nothing is read from disk at run time.
function(quorvane_embed target symbol file)
  set(source ${CMAKE_SOURCE_DIR}/${file})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${output})
endfunction()
