// The interpreter of the fake readers' source roots. A script cannot see the
// argv[0] it was started with (the kernel replaces it with the script's
// path), so this program stands in: it hands its argv[0] to the fake reader
// in RAVO_FAKE_READER_ARGV0 and runs Debian's python3 with the rest of its
// command line.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 1 || ::setenv("RAVO_FAKE_READER_ARGV0", argv[0], 1) != 0) return 127;
  char python[] = "/usr/bin/python3";
  argv[0] = python;
  ::execv(python, argv);
  std::perror("fake reader interpreter: /usr/bin/python3");
  return 127;
}
