velto_add_fuzzer(fuzz_websocket_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_websocket_frames.cpp
  LIBS velto_relay velto_protocol velto_messagesim Qt6::WebSockets)
