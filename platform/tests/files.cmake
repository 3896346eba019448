ravo_add_test(platform_tests
  SOURCES tests/descriptor_test.cpp tests/files_test.cpp tests/process_test.cpp
  LIBS ravo_platform
  TIMEOUT 60)
