# The readers of the files exchanged by the processes of a dual-mono pair.
qov_add_fuzzer(dualmono_ipc_readers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_readers_fuzz.cpp DEPS qov_dualmono
  LABELS dualmono)
