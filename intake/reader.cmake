# SHA-256 identities, reader responses, reader providers and evidence checks.
add_library(ravo_intake_reader
  agent_reader_response.cpp
  embedded_reader_provider.cpp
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

if(RAVO_BUILD_TESTS OR RAVO_BUILD_BENCHMARKS)
  # Source roots with a fake external reader (Python, standard library only),
  # for the embedded provider's tests, the service's and the benchmark.
  add_library(ravo_fake_reader_root STATIC tests/fake_reader_root.cpp)
  target_include_directories(ravo_fake_reader_root PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ravo_fake_reader_root PUBLIC ravo_intake_reader nlohmann_json::nlohmann_json)
  target_compile_definitions(ravo_fake_reader_root PRIVATE RAVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

ravo_add_test(intake_embedded_reader_test
  SOURCES tests/embedded_reader_provider_test.cpp
  LIBS ravo_intake_reader ravo_fake_reader_root
  TIMEOUT 120)

if(RAVO_BUILD_BENCHMARKS)
  # The provider's cost per reading over running the reader directly; not a test.
  add_executable(intake_reader_benchmark benchmarks/embedded_reader_benchmark.cpp)
  target_link_libraries(intake_reader_benchmark PRIVATE ravo_intake_reader ravo_fake_reader_root)
endif()
