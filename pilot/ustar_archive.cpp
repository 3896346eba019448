/*
 * Writes a ustar archive of whole files into a temporary file and then publishes it at the archive
 * path. writeUstarArchive takes each member's size from the filesystem and emits the 512-byte
 * header from ustarHeader, which splits long names through splitUstarPath. It then copies exactly
 * that many bytes through copyMember and pads them to a block. ArchiveOutput wraps the temporary:
 * its write or finish failures unlink it and throw, while member failures throw without going
 * through it.
 */
#include "pilot/ustar_archive.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.h"

namespace ravo {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 65536;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Writes `text` at `offset`; the field's remaining bytes stay NUL.
void putText(std::string& header, std::size_t offset, std::size_t length, std::string_view text) {
  // A text of exactly `length` bytes fills the field with no terminating NUL, as a 100-byte name
  // does.
  if (text.size() > length) fail("Z23-Arev evidence archive path field is too long");
  header.replace(offset, text.size(), text);
}

// `digits` octal digits, zero-padded, followed by a NUL.
void putOctal(std::string& header, std::size_t offset, std::size_t digits, std::uint64_t value) {
  std::string text(digits, '0');
  // Digits fill from the right and stop once value is zero, leaving leading '0's; the NUL after
  // them comes from the NUL-filled header. Size 1234 in 11 digits gives 00000002322.
  for (std::size_t i = digits; i-- > 0 && value != 0; value >>= 3) {
    text[i] = static_cast<char>('0' + (value & 7));
  }
  // Bits left over mean more digits were needed: 11 digits hold up to 077777777777, so
  // 0100000000000 throws.
  if (value != 0) fail("Z23-Arev evidence archive numeric field overflowed");
  header.replace(offset, digits, text);
}

// The temporary archive being written; the output's failures are kept apart
// from the members' so that only they discard the file.
class ArchiveOutput {
 public:
  explicit ArchiveOutput(const std::filesystem::path& temporary) : temporary_(temporary) {
    try {
      file_.emplace(temporary);
    } catch (const platform::FileError&) {
      fail("Cannot create Z23-Arev evidence archive");
    }
  }

  void write(std::string_view bytes) {
    try {
      file_->write(bytes);
    } catch (const platform::FileError&) {
      discard();
    }
  }

  void finish() {
    try {
      file_->finish();
    } catch (const platform::FileError&) {
      discard();
    }
  }

 private:
  [[noreturn]] void discard() {
    // The output file is dropped before the temporary is unlinked; unlink removes a symlink
    // itself, not its target.
    file_.reset();
    ::unlink(temporary_.c_str());
    fail("Cannot finalize Z23-Arev evidence archive");
  }

  std::filesystem::path temporary_;
  std::optional<platform::OutputFile> file_;
};

// Copies exactly `size` bytes of the member through the buffer.
void copyMember(const UstarMember& member, std::uint64_t size, std::vector<char>& buffer,
                ArchiveOutput& output) {
  std::optional<platform::InputFile> input;
  try {
    input.emplace(member.file);
  } catch (const platform::FileError&) {
    fail("Cannot read Z23-Arev evidence archive input");
  }
  // Only `size` bytes are read, so bytes the file gained after its size was taken are not copied.
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    std::size_t filled = 0;
    try {
      // readSome may return less than asked, so reads repeat until the chunk is full or one
      // returns zero.
      while (filled < chunk) {
        const std::size_t got = input->readSome(buffer.data() + filled, chunk - filled);
        if (got == 0) break;
        filled += got;
      }
    } catch (const platform::FileError&) {
      // A read error counts as nothing read and is reported as truncation.
      filled = 0;
    }
    if (filled < chunk) fail("Z23-Arev evidence archive input was truncated");
    output.write(std::string_view(buffer.data(), chunk));
    left -= chunk;
  }
}

}  // namespace

std::pair<std::string, std::string> splitUstarPath(std::string_view member_name) {
  if (member_name.size() <= 100) return {std::string(member_name), ""};
  // From the rightmost '/' leftward, the first split with a prefix of at most 155 bytes and a name
  // of at most 100 wins, and the '/' is dropped. p100/q60/c30 fails at the last slash (prefix 161)
  // and fits at the first.
  for (std::size_t slash = member_name.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : member_name.rfind('/', slash - 1)) {
    const std::string_view prefix = member_name.substr(0, slash);
    const std::string_view name = member_name.substr(slash + 1);
    if (prefix.size() <= 155 && name.size() <= 100) {
      return {std::string(name), std::string(prefix)};
    }
  }
  fail("Z23-Arev evidence archive path is too long");
}

std::string ustarHeader(std::string_view member_name, std::uint64_t size) {
  const auto [name, prefix] = splitUstarPath(member_name);
  std::string header(kBlock, '\0');
  putText(header, 0, 100, name);
  putOctal(header, 100, 7, 0644);
  putOctal(header, 108, 7, 0);
  putOctal(header, 116, 7, 0);
  putOctal(header, 124, 11, size);
  putOctal(header, 136, 11, 0);
  header[156] = '0';
  putText(header, 257, 6, std::string_view("ustar\0", 6));
  putText(header, 263, 2, "00");
  putText(header, 345, 155, prefix);

  // The checksum is summed with its own field as eight spaces, then stored as six octal digits, a
  // NUL and a space.
  header.replace(148, 8, 8, ' ');
  std::uint64_t sum = 0;
  for (const char byte : header) sum += static_cast<unsigned char>(byte);
  std::string checksum(8, '\0');
  try {
    putOctal(checksum, 0, 6, sum);
  } catch (const std::runtime_error&) {
    fail("Z23-Arev evidence archive checksum failed");
  }
  checksum[7] = ' ';
  header.replace(148, 8, checksum);
  return header;
}

void writeUstarArchive(const std::filesystem::path& archive,
                       const std::vector<UstarMember>& members) {
  const std::filesystem::path temporary = platform::temporaryPathFor(archive);
  ArchiveOutput output(temporary);
  std::vector<char> buffer(kChunk);
  const std::string zeros(2 * kBlock, '\0');
  for (const UstarMember& member : members) {
    // A missing member throws std::filesystem::filesystem_error here, before its header is
    // written.
    const std::uint64_t size = std::filesystem::file_size(member.file);
    output.write(ustarHeader(member.name, size));
    copyMember(member, size, buffer, output);
    // Pads to the next block boundary: 513 bytes get 511 NULs, while 512 and 0 get none.
    output.write(std::string_view(zeros.data(), (kBlock - size % kBlock) % kBlock));
  }
  // Two zero blocks end the archive.
  output.write(zeros);
  output.finish();
  try {
    platform::publishFile(temporary, archive);
  } catch (const platform::FileError& error) {
    ::unlink(temporary.c_str());
    fail("Cannot publish Z23-Arev evidence archive, system error " +
         std::to_string(error.errorNumber()));
  }
}

}  // namespace ravo
