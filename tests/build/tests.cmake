# A build of the service alone needs neither GoogleTest nor Python: with
# TARNWICK_TESTS=OFF the project configures while both are unfindable, and
# registers no test.
add_test(NAME build_service_alone_needs_no_test_tools
         COMMAND bash -c "rm -rf \"$1\" && \"$0\" -S \"$2\" -B \"$1\" -DTARNWICK_TESTS=OFF \
-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >/dev/null && \
test ! -e \"$1/CTestTestfile.cmake\""
                 ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}/service-alone ${PROJECT_SOURCE_DIR})

# TARNWICK_EDITOR=OFF builds the service without the editor's HTTP server
# library and OpenSSL, with the tests on or off.
add_test(NAME build_service_without_editor_needs_no_http_server_or_openssl
         COMMAND ${PROJECT_SOURCE_DIR}/tests/build/build_options_test.sh
                 ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/build-options)
set_tests_properties(build_service_without_editor_needs_no_http_server_or_openssl PROPERTIES TIMEOUT 900)
