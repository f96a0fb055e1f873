# Tests of this module are registered here.
tarnwick_test(webhook_test SOURCES tests/compose/webhook_test.cpp LIBS tarnwick_compose)
tarnwick_test(compose_message_test SOURCES tests/compose/message_test.cpp LIBS tarnwick_compose)
tarnwick_test(room_pacing_test SOURCES tests/compose/room_pacing_test.cpp LIBS tarnwick_compose)
