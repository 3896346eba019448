ravo_add_test(platform_socket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
  LIBS ravo_platform
  TIMEOUT 30)
