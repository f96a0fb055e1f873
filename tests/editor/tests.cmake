# The web editor: unit tests, and API tests against the real program
# (Python 3 stdlib).
tarnwick_test(editor_document_test SOURCES tests/editor/document_test.cpp LIBS tarnwick_editor)
tarnwick_test(editor_access_test SOURCES tests/editor/access_test.cpp LIBS tarnwick_editor)
tarnwick_test(editor_file_io_test SOURCES tests/editor/file_io_test.cpp LIBS tarnwick_editor)

add_test(NAME editor_api
         COMMAND ${Python3_EXECUTABLE} -m unittest -v api_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/editor)
set_tests_properties(editor_api PROPERTIES
  ENVIRONMENT "TARNWICK_EDITOR_BINARY=$<TARGET_FILE:tarnwick-editor>;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300)
