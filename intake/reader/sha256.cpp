/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Sha256Hasher wraps one digest context;
 * sha256File streams a file through it in 64 KiB chunks. sha256DirectoryTree hashes a text
 * manifest built from the size and digest of every regular file under a root. A hasher is fed with
 * update and finished once with finishHex, which frees its context.
 */
#include "intake/reader/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 65536;
// This is the largest 32-bit unsigned value; update refuses any longer chunk.
constexpr std::uint64_t kMaxChunk = 4294967295u;

[[noreturn]] void failStage(const char* stage) {
  throw std::runtime_error(std::string("Windows SHA-256 failure during ") + stage);
}

}  // namespace

void Sha256Hasher::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  const EVP_MD* algorithm = EVP_sha256();
  if (algorithm == nullptr || context_ == nullptr) failStage("algorithm initialization");
  // The check pins the 32-byte length that finishHex later requires before it converts to hex.
  if (EVP_MD_get_size(algorithm) != 32) failStage("digest length query");
  if (EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) failStage("hash creation");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(const void* bytes, std::size_t length) {
  if (static_cast<std::uint64_t>(length) > kMaxChunk) {
    throw std::invalid_argument("SHA-256 input chunk is too large");
  }
  if (context_ == nullptr || EVP_DigestUpdate(context_.get(), bytes, length) != 1) {
    failStage("input hashing");
  }
}

std::string Sha256Hasher::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (context_ == nullptr || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1 ||
      length != 32) {
    failStage("hash completion");
  }
  // The context is freed at once, so a later update or finishHex sees null and fails as a hashing
  // failure.
  context_.reset();
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // Digits go high nibble first, in upper case: byte 0x3F gives "3F", so 32 bytes become 64
    // characters.
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

std::string sha256File(const fs::path& path) {
  // A directory counts as unopenable, as it is where directories cannot be
  // opened as files.
  platform::InputFile input(path, {"Cannot open SHA-256 input: " + path.string(),
                                   "Cannot read SHA-256 input: " + path.string()});
  Sha256Hasher hasher;
  std::vector<char> buffer(kChunkBytes);
  while (const std::size_t got = input.readSome(buffer.data(), buffer.size())) {
    hasher.update(buffer.data(), got);
  }
  return hasher.finishHex();
}

std::string sha256DirectoryTree(const fs::path& root) {
  if (!fs::is_directory(fs::status(root))) {
    throw std::runtime_error("Cannot hash directory tree because it is not a directory: " +
                             root.string());
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // recursive_directory_iterator does not follow directory links by default, and refusing every
    // link also keeps linked files out of the digest.
    if (entry.is_symlink()) {
      throw std::runtime_error("Cannot hash directory tree containing a symbolic link: " +
                               entry.path().string());
    }
    if (entry.is_regular_file()) files.push_back(entry.path());
  }

  // std::string compares as unsigned bytes, a proper prefix first.
  std::vector<std::pair<std::string, fs::path>> listed;
  listed.reserve(files.size());
  for (fs::path& file : files) {
    // generic_string uses '/' separators, so the sort order and manifest text do not depend on the
    // native separator.
    listed.emplace_back(fs::relative(file, root).generic_string(), std::move(file));
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string manifest;
  for (const auto& [relative, file] : listed) {
    // The length prefix marks where the path ends even when it holds ':' or a newline: "a/b.txt"
    // with 5 bytes gives "7:a/b.txt:5:<digest>\n".
    manifest += std::to_string(relative.size());
    manifest += ':';
    manifest += relative;
    manifest += ':';
    // The size comes from a separate stat, and the digest from a separate read of the same file.
    manifest += std::to_string(fs::file_size(file));
    manifest += ':';
    manifest += sha256File(file);
    manifest += '\n';
  }
  Sha256Hasher hasher;
  hasher.update(manifest.data(), manifest.size());
  return hasher.finishHex();
}

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace ravo
