# The web editor: API tests against the real program (Python 3 stdlib).
add_test(NAME editor_api
         COMMAND ${Python3_EXECUTABLE} -m unittest -v api_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/editor)
set_tests_properties(editor_api PROPERTIES
  ENVIRONMENT "TARNWICK_EDITOR_BINARY=$<TARGET_FILE:tarnwick-editor>;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300)
