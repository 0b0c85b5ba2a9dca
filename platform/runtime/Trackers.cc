/*
 * Turns the resident page count of /proc/self/statm into kB, giving 0 when it cannot be read.
 */
#include "Trackers.h"

#include <cstdio>
#include <unistd.h>

namespace art::runtime {

  long resident_kb()
  {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    int const read = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0;
    // 300 pages of 4096 bytes give 300 * 4 = 1200 kB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  }

}
