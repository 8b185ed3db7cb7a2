# The event channel's joining of frames into messages and its reply text.
qov_add_fuzzer(session_event_join_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_join_fuzz.cpp DEPS qov_session
  LABELS session)
