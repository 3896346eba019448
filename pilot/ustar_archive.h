#pragma once
// POSIX ustar archives of regular files with fixed metadata (mode 0644,
// owner and group 0 without names, mtime 0), so the same files in the same
// order always give the same bytes. Member data is streamed through one
// 64 KiB buffer. Keeps no state; one archive path is written by one caller
// at a time. Every failure is std::runtime_error with the texts below,
// except the file-system errors of taking a member's size.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo {

struct UstarMember {
  std::string name;  // the path inside the archive, '/' separated
  std::filesystem::path file;
};

// (name, prefix): a name of at most 100 bytes whole with an empty prefix;
// else split at the rightmost '/' that leaves a prefix of at most 155 bytes
// and a name of at most 100. "Z23-Arev evidence archive path is too long"
// when no split fits.
std::pair<std::string, std::string> splitUstarPath(std::string_view member_name);

// The 512-byte header of one member of `size` bytes. "Z23-Arev evidence
// archive path field is too long", "Z23-Arev evidence archive numeric field
// overflowed", "Z23-Arev evidence archive checksum failed".
std::string ustarHeader(std::string_view member_name, std::uint64_t size);

// Writes the members in the given order to "<archive>.tmp", each header
// followed by its data padded to 512 bytes, then two zero blocks; flushes
// it and moves it over `archive`, flushing the directory. An archive
// already there is replaced only by a complete one. Failures: "Cannot create
// Z23-Arev evidence archive"; the header texts and, for a member's data,
// "Cannot read Z23-Arev evidence archive input" and "Z23-Arev evidence
// archive input was truncated" (the temporary file is left behind);
// "Cannot finalize Z23-Arev evidence archive" when writing or flushing it
// fails and "Cannot publish Z23-Arev evidence archive, system error <errno>"
// when the move does (the temporary file removed).
void writeUstarArchive(const std::filesystem::path& archive,
                       const std::vector<UstarMember>& members);

}  // namespace ravo
