# The message store reads rows the input wrote into a database the simulator created.
velto_add_fuzzer(fuzz_chatdb_row SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_chatdb_row.cpp LIBS TolkaCore velto_messagesim)
velto_add_fuzzer(fuzz_user_info SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_user_info.cpp LIBS TolkaCore velto_messagesim)
