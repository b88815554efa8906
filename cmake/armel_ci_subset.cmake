# Read by CTest in the armel tree after the kernel tests are discovered
# (ktest_TESTS): adds, labelled armel-ci, a case for each suite that
# ARMEL_CI_SUBSET names, one a line, '#' comments, which runs the whole
# suite in one runner under ARMEL_CI_RUNNER (the emulator and the runner):
# under the emulator the runner's start was near half of a one-test case,
# and each test still boots a kernel of its own. A listed name that names
# no suite adds a failing case, so the subset never shrinks unseen.
file(STRINGS "${ARMEL_CI_SUBSET}" lines)
set(wanted)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line)
    list(APPEND wanted "${line}")
  endif()
endforeach()
set(found)
foreach(t IN LISTS ktest_TESTS)
  string(REGEX REPLACE "\\..*" "" suite "${t}")
  list(FIND wanted "${suite}" at)
  if(at GREATER -1)
    if(NOT DEFINED armel_ci_count_${suite})
      set(armel_ci_count_${suite} 0)
      list(APPEND found "${suite}")
    endif()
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
