# Run by ctest before the tests (see qv_folder_tests): lists the test program's
# GoogleTest suites and registers one ctest test per suite, named <folder>/<Suite>,
# which runs that suite's tests in one process. A process per test spent more time
# starting and ending a sanitized program than many tests take to run.
#   -D QV_EXECUTABLE=... -D QV_FOLDER=... -D QV_CTEST_FILE=... -D QV_ENVIRONMENT=...

execute_process(
  COMMAND "${QV_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result
  TIMEOUT 120)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${QV_EXECUTABLE} failed (${listing_result}):\n${listing}${listing_errors}")
endif()

# The suite given one more try. The reset suite's worker has, on a machine running
# the browser tests beside it, ended early now and then in ways not yet explained;
# its failure messages now print what the worker left.
set(retried_suite "app/ResetProgram")

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, perhaps followed by a
  # comment naming a type parameter; test lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${QV_FOLDER}/${suite}]==] [==[${QV_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${QV_FOLDER}/${suite}]==] PROPERTIES ENVIRONMENT [==[${QV_ENVIRONMENT}]==])\n")
    if("${QV_FOLDER}/${suite}" STREQUAL "${retried_suite}")
      string(APPEND script "set_tests_properties([==[${QV_FOLDER}/${suite}]==] PROPERTIES REPEAT UNTIL_PASS:2)\n")
    endif()
  endif()
endforeach()
file(WRITE "${QV_CTEST_FILE}" "${script}")
