# Packaging and operation: install layout and units, manual pages, the feeds
# file's JSON Schema, and the Debian package installed on this machine.
find_program(TARNWICK_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TARNWICK_DEBIAN_PYTHON)
  set(TARNWICK_DEBIAN_PYTHON ${Python3_EXECUTABLE})
endif()
set(packaging_env
  "TARNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "TARNWICK_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "TARNWICK_BINARY=$<TARGET_FILE:tarnwick>"
  "TARNWICK_EDITOR=${TARNWICK_EDITOR}"
  "PYTHONDONTWRITEBYTECODE=1")

foreach(name install_test man_pages_test)
  add_test(NAME packaging_${name}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v ${name}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/packaging)
  set_tests_properties(packaging_${name} PROPERTIES ENVIRONMENT "${packaging_env}" TIMEOUT 300)
endforeach()

# Debian's interpreter: scripts/install-deps.sh gives it python3-jsonschema.
add_test(NAME packaging_feeds_schema_test
         COMMAND ${TARNWICK_DEBIAN_PYTHON} -m unittest -v feeds_schema_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/packaging)
set_tests_properties(packaging_feeds_schema_test PROPERTIES ENVIRONMENT "${packaging_env}" TIMEOUT 300)

# Builds the packages with scripts/package.sh (in build/package-build, with
# this tree's compiler launcher), installs them into the real system (and
# always purges again); skipped without root and apt. Slow on its first run.
set(packaging_package_env ${packaging_env})
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND packaging_package_env
       "TARNWICK_PACKAGE_CMAKE_ARGS=-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()
add_test(NAME packaging_package_test
         COMMAND ${Python3_EXECUTABLE} -m unittest -v package_test
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/packaging)
set_tests_properties(packaging_package_test PROPERTIES ENVIRONMENT "${packaging_package_env}" TIMEOUT 3600
                     SKIP_REGULAR_EXPRESSION "skipped '")
