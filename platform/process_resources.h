#pragma once
// What the process holds of the system's resources beyond its own data: the
// heap the allocator keeps after a free. Process-wide; may run on any
// thread.

namespace ravo::platform {

// Hands the heap that free() kept back to the system: the free blocks of
// every allocator arena and the unused top of the main one. glibc otherwise
// keeps what a thread freed in that thread's arena for its next
// allocations, so one large request leaves its peak resident, in each
// thread that served one. The unused top of a thread's own arena stays
// (glibc gives it back by itself past its trim threshold, at most 64 MiB).
// Walks every arena under its lock: for after rare large work, not for
// every free.
void releaseFreedHeap() noexcept;

}  // namespace ravo::platform
