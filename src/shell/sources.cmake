tarnwick_library(tarnwick_environment
  SOURCES src/shell/environment.cpp src/shell/dotenv.cpp
  DEPS tarnwick_config)
tarnwick_library(tarnwick_shell
  SOURCES src/shell/startup.cpp src/shell/poll_loop.cpp src/shell/health_check.cpp
          src/shell/command_line.cpp src/shell/check.cpp src/shell/service_status.cpp src/shell/explain_mode.cpp
          src/shell/status_record.cpp src/shell/status_command.cpp src/shell/opml_mode.cpp
  DEPS tarnwick_cycles tarnwick_selection tarnwick_environment tarnwick_state tarnwick_retrieval tarnwick_compose)
