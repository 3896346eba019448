ravo_add_test(platform_utf8_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp
  LIBS ravo_platform nlohmann_json::nlohmann_json)
