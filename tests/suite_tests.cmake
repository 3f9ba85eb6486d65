# Registers a test program's tests with CTest one entry per GoogleTest suite (run in script mode
# after each link of the program). A sanitized process takes most of a second to start, far more
# than most tests take, so the sanitizer trees run a whole suite in one process.
#   TEST_EXECUTABLE  the test program
#   TEST_TARGET      its target name, the first part of each entry's name
#   TEST_FILTER      GoogleTest filter of the tests this call registers (empty: all)
#   TEST_TAG         added to each entry's name (tells the entries of two filters apart)
#   TEST_LABELS      CTest labels of the entries
#   TEST_TIMEOUT     seconds an entry may take
#   CTEST_FILE       the CTest script written
#   WORKING_DIR      where the tests run
cmake_minimum_required(VERSION 3.16)

set(args --gtest_list_tests)
if(NOT TEST_FILTER STREQUAL "")
  list(APPEND args "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" ${args}
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}\n${listing_err}")
endif()

# The listing: "Suite." on a line of its own, then "  Test" lines; either may carry a comment
# after '#' (type or value parameters), which goes first: it may hold any character. Test names
# hold no semicolons or brackets.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  +([^ ]+)$")
    if(suite STREQUAL "")
      continue()
    endif()
    list(APPEND "tests_${suite_key}" "${suite}.${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" suite_key)
    list(APPEND suites "${suite}")
    set("suite_of_${suite_key}" "${suite}")
  endif()
endforeach()

function(q out value)  # quotes a value for the CTest script
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(script "")
q(exe "${TEST_EXECUTABLE}")
q(wd "${WORKING_DIR}")
set(props "WORKING_DIRECTORY ${wd} TIMEOUT ${TEST_TIMEOUT}")
if(NOT TEST_LABELS STREQUAL "")
  q(labels "${TEST_LABELS}")
  string(APPEND props " LABELS ${labels}")
endif()
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" suite_key)
  set(tests ${tests_${suite_key}})
  if(NOT tests)
    continue()
  endif()
  # Exactly the listed tests: a suite split by a filter runs its part only.
  # Its cost, the number of its tests, lets a parallel run start the large suites first.
  list(LENGTH tests cost)
  list(JOIN tests ":" joined)
  q(name "${TEST_TARGET}:${suite}${TEST_TAG}")
  q(filter "--gtest_filter=${joined}")
  string(APPEND script "add_test(${name} ${exe} ${filter})\n")
  string(APPEND script "set_tests_properties(${name} PROPERTIES ${props} COST ${cost})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
