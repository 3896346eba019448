#pragma once
// SHA-256 identities of files and directory trees. Digests are 64 upper-case
// hexadecimal characters; every caller compares them as exact strings, so a
// digest stored in lower case never matches one that contains a letter.
// Each call owns its hasher and file; any thread may call at any time.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ravo {

// One SHA-256 computation. Owns its digest context; neither copied nor shared
// between threads. finishHex releases the context, after which the hasher only
// awaits destruction (a further update or finishHex fails as a hashing
// failure).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // A chunk longer than 4294967295 bytes is refused before any byte is read.
  void update(const void* bytes, std::size_t length);
  std::string finishHex();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

std::string sha256File(const std::filesystem::path& path);

// Digest of the tree manifest: one "<n>:<relative path>:<size>:<digest>\n"
// line per regular file, sorted bytewise by relative path. Directories add
// nothing; a symbolic link anywhere in the tree is refused.
std::string sha256DirectoryTree(const std::filesystem::path& root);

// 64 hexadecimal digits of either case.
bool isSha256Hex(std::string_view text);

}  // namespace ravo
