#pragma once
// What the process holds of the system's resources beyond its own data: the
// number of descriptors it may open, the heap the allocator keeps after a
// free, and the size of the pages behind large blocks. All are process-wide
// but the note of a large input, which is the calling thread's own; the
// functions may run on any thread.

#include <cstddef>
#include <cstdint>

namespace ravo::platform {

// Raises the soft limit on open descriptors to the hard limit (a process may
// always do so), so that many idle connections exhaust descriptors far
// later than at the common soft limit of 1024. Throws std::runtime_error
// "Cannot raise the open-file limit: <system text>".
void raiseOpenFileLimit();

// The soft limit on open descriptors as it stands now; the largest value
// when there is none. Throws std::runtime_error "Cannot read the open-file
// limit: <system text>".
std::uint64_t openFileLimit();

// Hands the heap that free() kept back to the system: the free blocks of
// every allocator arena and the unused top of the main one. glibc otherwise
// keeps what a thread freed in that thread's arena for its next
// allocations, so one large request leaves its peak resident, in each
// thread that served one. The unused top of a thread's own arena stays
// (glibc gives it back by itself past its trim threshold, at most 64 MiB).
// Walks every arena under its lock: for after rare large work, not for
// every free.
void releaseFreedHeap() noexcept;

// Asks the system to back the 2 MiB-aligned stretches of a block with huge
// pages when it first touches them (where transparent huge pages are on for
// blocks that ask); a hint, nothing changes when it is not taken. Filling
// a block of tens of megabytes otherwise takes one page fault per 4 KiB,
// which in a virtual machine costs more than the copy itself. For blocks
// written once in full, such as a rendered page received from another
// process; the memory stays the caller's.
void adviseHugePages(void* block, std::size_t bytes) noexcept;

// An input past this many bytes (a request body, a reader file) is large
// enough that the heap its work freed is worth handing back afterwards.
inline constexpr std::size_t kHeapReleaseAfterBytes = 1048576;

// Notes, for the calling thread only, that it read an input past
// kHeapReleaseAfterBytes. Code deep inside a request or a stage knows the
// size; only the thread's own loop knows when the work is done and freed.
void noteLargeInput() noexcept;

// releaseFreedHeap when the calling thread noted a large input since its
// last call here, which clears the note. For the loop of a thread that
// serves requests or stages, between two of them.
void releaseHeapAfterLargeInput() noexcept;

}  // namespace ravo::platform
