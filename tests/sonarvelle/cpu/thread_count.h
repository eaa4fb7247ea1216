// The threads of this process right now, from /proc: lets a test see that workers were joined.
#pragma once

#include <dirent.h>

namespace sv::cpu::test {

inline unsigned threadCount() {
  unsigned n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace sv::cpu::test
