# End-to-end tests: the built binary against loopback servers (Python 3).

# e2e_suites(MODULE PREFIX SUITE...): one ctest per unittest class of
# tests/e2e/MODULE.py, named PREFIX + the class name.
function(e2e_suites module prefix)
  foreach(suite ${ARGN})
    add_test(NAME ${prefix}${suite}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}.${suite}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
    set_tests_properties(${prefix}${suite} PROPERTIES
      ENVIRONMENT "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
      TIMEOUT 300)
  endforeach()
endfunction()

e2e_suites(e2e_test e2e_ FeedCycleTest BurstAndFailureTest PageWatchAndWatchlistTest HealthCheckTest PollLoopTest
           FetchingTest CredentialsAndLimitsTest)
e2e_suites(explain_test e2e_ ExplainTest SinglePassSavesTest)
e2e_suites(service_test e2e_service_ HelpAndCheckTest JournalTest NotifyTest)
e2e_suites(operations_test e2e_operations_ SignalTest LockTest RootSaveTest DotenvSwitchTest TyposTest UnpostableTest
           BrokenEditTest)
e2e_suites(delivery_test e2e_delivery_ ThreadsTest RoomPacingTest QuotaHoldTest IdempotentPostsTest)
e2e_suites(polite_test e2e_polite_ ValidatorsAcrossRestartsTest RetryAfterTest CacheLifetimeTest)

# The status record and metrics: Debian's interpreter, whose
# python3-prometheus-client parses the metrics (scripts/install-deps.sh).
find_program(TARNWICK_E2E_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TARNWICK_E2E_DEBIAN_PYTHON)
  set(TARNWICK_E2E_DEBIAN_PYTHON ${Python3_EXECUTABLE})
endif()
foreach(suite StatusRecordTest StatusLoopTest)
  add_test(NAME e2e_${suite}
           COMMAND ${TARNWICK_E2E_DEBIAN_PYTHON} -m unittest -v status_test.${suite}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_${suite} PROPERTIES
    ENVIRONMENT "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endforeach()
