# The web editor: a program of its own on top of the service's libraries.
# Only tarnwick-editor links the HTTP server library, never the service.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)  # SHA-256 of the file versions

tarnwick_library(tarnwick_editor
  SOURCES src/editor/json_tree.cpp src/editor/document.cpp src/editor/file_io.cpp src/editor/access.cpp
          src/editor/preview.cpp src/editor/api.cpp src/editor/status.cpp
  DEPS tarnwick_cycles tarnwick_selection tarnwick_retrieval tarnwick_compose tarnwick_state tarnwick_environment
       tarnwick_config
       OpenSSL::Crypto)

set(TARNWICK_EDITOR_ASSETS
  ${PROJECT_SOURCE_DIR}/src/editor/assets/index.html
  ${PROJECT_SOURCE_DIR}/src/editor/assets/app.js
  ${PROJECT_SOURCE_DIR}/src/editor/assets/style.css)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/generated/editor_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${PROJECT_SOURCE_DIR}/src/editor/assets
          -DOUT=${PROJECT_BINARY_DIR}/generated/editor_assets.cpp
          -P ${PROJECT_SOURCE_DIR}/src/editor/embed_assets.cmake
  DEPENDS ${TARNWICK_EDITOR_ASSETS} ${PROJECT_SOURCE_DIR}/src/editor/embed_assets.cmake
  COMMENT "Embedding the editor's page")

tarnwick_library(tarnwick_editor_server
  SOURCES src/editor/server.cpp src/editor/screening.cpp ${PROJECT_BINARY_DIR}/generated/editor_assets.cpp
  DEPS tarnwick_editor tarnwick_shell PkgConfig::HTTPLIB)

add_executable(tarnwick-editor src/editor/main.cpp)
target_link_libraries(tarnwick-editor PRIVATE tarnwick_editor_server)
# One person edits at a time: a fixed pool of 8 threads serves the page on
# any machine (the library's default grows with the cores), which keeps the
# unit's TasksMax valid everywhere.
target_compile_definitions(tarnwick_editor_server PRIVATE CPPHTTPLIB_THREAD_POOL_COUNT=8)
