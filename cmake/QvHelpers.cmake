# One static library per folder of src/, named qv_<folder>, built from every .cpp in it.
function(qv_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(qv_${folder} STATIC ${sources})
  target_include_directories(qv_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# Embeds text files zstd-compressed into a target. Each file becomes an
# `EmbeddedText` named by SYMBOL in namespace qv::resources, declared in the
# generated header <resources/SYMBOL.hpp>.
#   qv_embed_text(TARGET target SYMBOL name FILE path)
function(qv_embed_text)
  cmake_parse_arguments(ARG "" "TARGET;SYMBOL;FILE" "" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/resources)
  set(out_cpp ${out_dir}/${ARG_SYMBOL}.cpp)
  set(out_hpp ${out_dir}/${ARG_SYMBOL}.hpp)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND qv-embed ${ARG_FILE} ${ARG_SYMBOL} ${out_cpp} ${out_hpp}
    DEPENDS qv-embed ${ARG_FILE}
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${out_cpp})
  target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# One GoogleTest executable per tested folder: tests/<folder>/*.cpp.
function(qv_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_executable(test_${folder} ${sources})
  target_link_libraries(test_${folder} PRIVATE ${ARG_DEPS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${folder} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "QV_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
endfunction()
