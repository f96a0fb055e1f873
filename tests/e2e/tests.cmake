# End-to-end tests: the built binary against loopback servers (Python 3).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(suite FeedCycleTest BurstAndFailureTest PageWatchAndWatchlistTest HealthCheckTest PollLoopTest FetchingTest
              CredentialsAndLimitsTest)
  add_test(NAME e2e_${suite}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v e2e_test.${suite}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_${suite} PROPERTIES
    ENVIRONMENT "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endforeach()
foreach(suite ExplainTest SinglePassSavesTest)
  add_test(NAME e2e_${suite}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v explain_test.${suite}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_${suite} PROPERTIES
    ENVIRONMENT "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endforeach()
foreach(suite HelpAndCheckTest JournalTest NotifyTest)
  add_test(NAME e2e_service_${suite}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v service_test.${suite}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_service_${suite} PROPERTIES
    ENVIRONMENT "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endforeach()
