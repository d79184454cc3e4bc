// For the benchmarks that start the service itself: a network namespace of their own (the
// service's port is fixed), the start, and the resident memory of a process.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace bench {

// Moves this process into a network namespace with only a loopback interface, up; false when
// not allowed (not root), and the host's network is used.
inline bool ownNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// Starts the service binary with this process's environment, its output going nowhere; -1 when
// it cannot start.
inline pid_t startService(const std::string& binary) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = binary;
  char* args[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, args, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A "Key:" line of /proc/PID/FILE in KiB (status: "VmRSS", smaps_rollup: "Anonymous"), or -1.
inline long procKiB(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Where a process's resident memory lies, in KiB, from /proc/PID/smaps: mapped files (the
// program and its libraries), the main heap, other allocator arenas (64 MiB-aligned anonymous
// regions), thread stacks (anonymous regions of the default 8 MiB), and the rest.
struct memoryMap {
  long files = 0, heap = 0, arenas = 0, stacks = 0, other = 0;
};

inline memoryMap residentMemory(pid_t pid) {
  memoryMap m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long* bucket = &m.other;
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, end = 0;
    char perms[8] = {}, path[512] = {};
    unsigned long offset = 0, inode = 0;
    char dev[16] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &start, &end, perms, &offset,
                    dev, &inode, path) >= 6) {
      std::string name = path;
      if (name == "[heap]") {
        bucket = &m.heap;
      } else if (inode != 0 || (!name.empty() && name[0] == '/')) {
        bucket = &m.files;
      } else if (name.empty() && end - start == (8ul << 20)) {
        bucket = &m.stacks;
      } else if (name.empty() && start % (64ul << 20) == 0) {
        bucket = &m.arenas;
      } else {
        bucket = &m.other;
      }
    } else if (line.rfind("Rss:", 0) == 0) {
      *bucket += std::atol(line.c_str() + 4);
    }
  }
  return m;
}

}  // namespace bench
