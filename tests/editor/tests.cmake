# The web editor: unit tests, and API tests against the real program
# (Python 3 stdlib).
tarnwick_test(editor_document_test SOURCES tests/editor/document_test.cpp LIBS tarnwick_editor)
tarnwick_test(editor_access_test SOURCES tests/editor/access_test.cpp LIBS tarnwick_editor)
tarnwick_test(editor_file_io_test SOURCES tests/editor/file_io_test.cpp LIBS tarnwick_editor)

add_test(NAME editor_api
         COMMAND ${Python3_EXECUTABLE} -m unittest -v api_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/editor)
set_tests_properties(editor_api PROPERTIES
  ENVIRONMENT "TARNWICK_EDITOR_BINARY=$<TARGET_FILE:tarnwick-editor>;TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300)

# Browser tests: Debian's chromium, chromium-driver and python3-selenium,
# which installs for Debian's own interpreter. Screenshots of the main page
# and of a preview land in build/editor-artefacts.
find_program(TARNWICK_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TARNWICK_SYSTEM_PYTHON)
  set(TARNWICK_SYSTEM_PYTHON ${Python3_EXECUTABLE})
endif()
add_test(NAME editor_browser
         COMMAND ${TARNWICK_SYSTEM_PYTHON} -m unittest -v browser_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/editor)
set_tests_properties(editor_browser PROPERTIES
  ENVIRONMENT "TARNWICK_EDITOR_BINARY=$<TARGET_FILE:tarnwick-editor>;TARNWICK_BINARY=$<TARGET_FILE:tarnwick>;TARNWICK_EDITOR_ARTEFACTS=${PROJECT_BINARY_DIR}/editor-artefacts;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300
  RUN_SERIAL TRUE)

# The HTTP server library belongs to the editor alone: the service must not
# load it.
add_test(NAME editor_server_library_stays_out_of_the_service
         COMMAND sh -c "ldd \"$1\" | grep -q cpp-httplib && exit 1; ldd \"$2\" | grep -q cpp-httplib" sh
                 $<TARGET_FILE:tarnwick> $<TARGET_FILE:tarnwick-editor>)
