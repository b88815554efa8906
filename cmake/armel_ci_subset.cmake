# Read by CTest in the armel tree: adds, labelled armel-ci, a case for each
# suite that ARMEL_CI_SUBSET names, one a line, '#' comments, which runs the
# whole suite in one runner under ARMEL_CI_RUNNER (the emulator and the CI's
# runner, ktest_ci, whose listing ARMEL_CI_LIST is): under the emulator the
# runner's start was near half of a one-test case, and each test still
# boots a kernel of its own. A listed name that names no suite adds a
# failing case, so the subset never shrinks unseen.
include("${CMAKE_CURRENT_LIST_DIR}/armel_ci_suites.cmake")
armel_ci_suites("${ARMEL_CI_SUBSET}" wanted)
if(NOT EXISTS "${ARMEL_CI_LIST}")
  add_test(ArmelCiSubset.RunnerBuilt "${ARMEL_CI_CMAKE}" -E echo
    "${ARMEL_CI_LIST} is missing: make armel-ci builds the CI's runner")
  set_tests_properties(ArmelCiSubset.RunnerBuilt PROPERTIES LABELS armel-ci WILL_FAIL TRUE)
  return()
endif()
# The listing: a suite's name and a dot at the start of a line, its tests
# indented below it.
file(STRINGS "${ARMEL_CI_LIST}" listing)
set(found)
set(suite)
foreach(line IN LISTS listing)
  if(line MATCHES "^([A-Za-z0-9_]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(FIND wanted "${suite}" at)
    if(at LESS 0)
      set(suite)
    elseif(NOT DEFINED armel_ci_count_${suite})
      set(armel_ci_count_${suite} 0)
      list(APPEND found "${suite}")
    endif()
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR armel_ci_count_${suite} "${armel_ci_count_${suite}} + 1")
  endif()
endforeach()
foreach(suite IN LISTS found)
  add_test("${suite}.*" ${ARMEL_CI_RUNNER} "--gtest_filter=${suite}.*")
  # Two minutes a test, as each has when it is a case; the largest first.
  math(EXPR limit "120 * ${armel_ci_count_${suite}}")
  set_tests_properties("${suite}.*" PROPERTIES LABELS armel-ci TIMEOUT ${limit}
    COST ${armel_ci_count_${suite}})
endforeach()
set(missing ${wanted})
if(found)
  list(REMOVE_ITEM missing ${found})
endif()
if(missing)
  string(REPLACE ";" " " missing "${missing}")
  add_test(ArmelCiSubset.EveryListedSuiteExists "${ARMEL_CI_CMAKE}" -E echo
    "${ARMEL_CI_SUBSET} names no such suite: ${missing}")
  set_tests_properties(ArmelCiSubset.EveryListedSuiteExists PROPERTIES LABELS armel-ci
    WILL_FAIL TRUE)
endif()
