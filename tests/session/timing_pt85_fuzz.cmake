# The timing-port and control-port datagram readers.
qov_add_fuzzer(session_timing_pt85_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/timing_pt85_fuzz.cpp DEPS qov_session
  LABELS session)
