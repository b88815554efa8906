# Writes what the armel CI runner lists (--gtest_list_tests) to OUT, run
# under EMULATOR (its words by spaces): cmake -DEMULATOR=... -DRUNNER=... -DOUT=... -P.
# The file appears whole or not at all.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${RUNNER} --gtest_list_tests
  OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc TIMEOUT 300)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "${RUNNER} --gtest_list_tests: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
