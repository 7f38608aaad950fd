velto_add_fuzzer(fuzz_http_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_answers.cpp
  LIBS velto_core velto_protocol Qt6::Network)
