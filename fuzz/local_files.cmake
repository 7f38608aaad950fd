velto_add_fuzzer(fuzz_local_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_local_files.cpp
  LIBS velto_core velto_chatdb velto_permissions velto_common)
