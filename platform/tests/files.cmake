ravo_add_test(platform_tests
  SOURCES tests/files_test.cpp tests/process_test.cpp
  LIBS ravo_platform
  TIMEOUT 60)
