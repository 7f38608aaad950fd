velto_add_fuzzer(fuzz_http_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_answers.cpp
  LIBS velto_core velto_protocol Qt6::Network)
# clang 14 fails on this harness's coroutine under coverage instrumentation ("Cannot represent a
# difference across sections"); the harness needs none, the libraries it drives keep theirs.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fuzz_http_answers.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=fuzzer,fuzzer-no-link")
