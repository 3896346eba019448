#pragma once
// Scratch directories and small file helpers for the reader tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace ravo::testing {

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("ravo-reader-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The what() text of the expected exception type; a different type or no
// failure yields a text that cannot equal any expected message.
template <typename Exception, typename Call>
std::string failureOf(Call&& call) {
  try {
    call();
  } catch (const Exception& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong exception type: ") + error.what();
  }
  return "no failure";
}

// "<exception kind>: <what>" (invalid_argument, logic_error,
// filesystem_error, runtime_error), or "ok": one expected text pins both the
// type and the message.
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid_argument: ") + error.what();
  } catch (const std::logic_error& error) {
    return std::string("logic_error: ") + error.what();
  } catch (const std::filesystem::filesystem_error& error) {
    return std::string("filesystem_error: ") + error.what();
  } catch (const std::runtime_error& error) {
    return std::string("runtime_error: ") + error.what();
  }
  return "ok";
}

// A digest as a reader that writes lower case would give it.
inline std::string lowerHex(std::string digest) {
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("test could not write " + path.string());
}

inline std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The digest the coreutils tool prints for a file, upper-cased: an
// implementation independent of the code under test.
inline std::string coreutilsSha256(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run sha256sum");
  char buffer[65] = {};
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  if (got != 64) throw std::runtime_error("sha256sum gave no digest for " + path.string());
  std::string digest(buffer, 64);
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digest;
}

inline std::string coreutilsSha256OfBytes(const std::filesystem::path& scratch,
                                          const std::string& bytes) {
  const std::filesystem::path file = scratch / "coreutils-input.bin";
  writeBytes(file, bytes);
  std::string digest = coreutilsSha256(file);
  std::filesystem::remove(file);
  return digest;
}

}  // namespace ravo::testing
