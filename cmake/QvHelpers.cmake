# Precompiled headers, built only with QV_PRECOMPILED_HEADERS: the standard library
# and the heavy Boost and fmt headers, never a header of our own (one edit would
# rebuild a whole folder). Each folder library precompiles the sets its files use;
# its test program reuses them.
set(QV_PCH_std
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <ostream> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>)
set(QV_PCH_json <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/parse.hpp> <boost/json/value.hpp>
    <fmt/format.h>)
set(QV_PCH_url <boost/url/parse.hpp> <boost/url/url.hpp> <boost/url/url_view.hpp>)
set(QV_PCH_asio <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp>)
# Folders that do not choose their sets get these.
set(QV_PCH_DEFAULT std json)

# Replaces the precompiled headers of a folder library by the named sets
# (std, json, url, asio):  qv_folder_pch(gateway std json url asio)
function(qv_folder_pch folder)
  set(headers)
  foreach(set_name IN LISTS ARGN)
    if(NOT DEFINED QV_PCH_${set_name})
      message(FATAL_ERROR "qv_folder_pch(${folder}): no header set named ${set_name}")
    endif()
    list(APPEND headers ${QV_PCH_${set_name}})
  endforeach()
  if(QV_PRECOMPILED_HEADERS)
    set_property(TARGET qv_${folder} PROPERTY PRECOMPILE_HEADERS "")
    target_precompile_headers(qv_${folder} PRIVATE ${headers})
  endif()
endfunction()

# One static library per folder of src/, named qv_<folder>, built from every .cpp in
# it but those named after EXCLUDE (file names in the folder).
function(qv_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${excluded})
  endforeach()
  add_library(qv_${folder} STATIC ${sources})
  target_include_directories(qv_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${folder} PUBLIC ${ARG_DEPS})
  qv_folder_pch(${folder} ${QV_PCH_DEFAULT})
endfunction()

# A program or library outside src/ built with the same flags as the folder
# library qv_<folder> reuses that folder's precompiled headers.
function(qv_reuse_pch target folder)
  if(QV_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM qv_${folder})
  endif()
endfunction()

# Embeds text files zstd-compressed into a target. Each file becomes an
# `EmbeddedText` named by SYMBOL in namespace qv::resources, declared in the
# generated header <resources/SYMBOL.hpp>.
#   qv_embed_text(TARGET target SYMBOL name FILE path)
# With TABLE instead of FILE, a manifest written by a build step (see
# tools/embed_resource.cpp) becomes an asset table: `EmbeddedAsset SYMBOL[]`
# (compressed) and `EmbeddedFile SYMBOL_fonts[]` (kept as they are).
#   qv_embed_text(TARGET target SYMBOL name TABLE manifest.tsv)
function(qv_embed_text)
  cmake_parse_arguments(ARG "" "TARGET;SYMBOL;FILE;TABLE" "" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/resources)
  set(out_cpp ${out_dir}/${ARG_SYMBOL}.cpp)
  set(out_hpp ${out_dir}/${ARG_SYMBOL}.hpp)
  if(ARG_TABLE)
    set(input --table ${ARG_TABLE})
    set(input_file ${ARG_TABLE})
  else()
    set(input ${ARG_FILE})
    set(input_file ${ARG_FILE})
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND qv-embed ${input} ${ARG_SYMBOL} ${out_cpp} ${out_hpp}
    DEPENDS qv-embed ${input_file}
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  # A target of its own: generated inside the folder library, the text would wait
  # until every library that folder links is built, and so would the folder's files.
  set(resource qv_resource_${ARG_SYMBOL})
  add_library(${resource} OBJECT ${out_cpp} ${out_hpp})
  target_include_directories(${resource} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_sources(${ARG_TARGET} PRIVATE $<TARGET_OBJECTS:${resource}>)
  target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  add_dependencies(${ARG_TARGET} ${resource})
endfunction()

# One GoogleTest executable per tested folder, test_<folder>, from tests/<folder>/*_test.cpp.
# The folder's other .cpp files (harnesses) form the object library
# test_<folder>_shared, compiled once however many test programs link it
# (DEPS test_gateway_shared).
function(qv_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  set(shared_sources ${all_sources})
  if(sources)
    list(REMOVE_ITEM shared_sources ${sources})
  endif()
  set(links ${ARG_DEPS} qv_test_support GTest::gtest GTest::gmock)
  add_executable(test_${folder} ${sources})
  if(shared_sources)
    add_library(test_${folder}_shared OBJECT ${shared_sources})
    target_link_libraries(test_${folder}_shared PUBLIC ${links})
    qv_reuse_pch(test_${folder}_shared ${folder})
    target_link_libraries(test_${folder} PRIVATE test_${folder}_shared)
  endif()
  target_link_libraries(test_${folder} PRIVATE ${links} GTest::gtest_main)
  # Test discovery runs the program without the test's environment, and tests
  # made per fixture file list the folder then.
  target_compile_definitions(test_${folder} PRIVATE QV_FIXTURES_DEFAULT="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  qv_reuse_pch(test_${folder} ${folder})
  qv_suite_tests(test_${folder} ${folder} "QV_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
endfunction()

# Registers the suites of a GoogleTest program as ctest tests when ctest starts
# (cmake/QvSuiteTests.cmake), listing them again only after the program changed.
function(qv_suite_tests target folder environment)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  if(NOT EXISTS \"${ctest_file}\" OR
     NOT \"${ctest_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR
     NOT \"${ctest_file}\" IS_NEWER_THAN \"${PROJECT_SOURCE_DIR}/cmake/QvSuiteTests.cmake\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\"
      -D \"QV_EXECUTABLE=$<TARGET_FILE:${target}>\" -D \"QV_FOLDER=${folder}\"
      -D \"QV_CTEST_FILE=${ctest_file}\" -D \"QV_ENVIRONMENT=${environment}\"
      -P \"${PROJECT_SOURCE_DIR}/cmake/QvSuiteTests.cmake\"
      RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
      add_test(${target}_NOT_LISTED ${target}_NOT_LISTED)
    endif()
  endif()
  include(\"${ctest_file}\" OPTIONAL)
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
