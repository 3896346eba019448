# SHA-256 identities, reader responses, reader providers and evidence checks.
add_library(ravo_intake_reader
  agent_reader_response.cpp
  provider_files.cpp
  reader_evidence.cpp
  reader_provider.cpp
  sha256.cpp
)
target_include_directories(ravo_intake_reader PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_intake_reader PUBLIC ravo_graph OpenSSL::Crypto PRIVATE ravo_platform)

ravo_add_test(intake_reader_response_test
  SOURCES tests/agent_reader_response_test.cpp
  LIBS ravo_intake_reader)

ravo_add_test(intake_reader_sha256_test
  SOURCES tests/sha256_test.cpp
  LIBS ravo_intake_reader)

ravo_add_test(intake_reader_files_test
  SOURCES tests/provider_files_test.cpp
  LIBS ravo_intake_reader)

ravo_add_test(intake_reader_provider_test
  SOURCES tests/reader_provider_test.cpp
  LIBS ravo_intake_reader)

ravo_add_test(intake_reader_evidence_test
  SOURCES tests/reader_evidence_test.cpp
  LIBS ravo_intake_reader)
