// The service binary (build/tarnwick) as a child process, for tests of the whole program: started
// with the test's environment plus the given variables, standard input from the null device,
// standard output and standard error into files, ended (SIGTERM) with the scope. Remember that
// it listens on the fixed port 8080. Used by tests only.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace tw::testing {

class ServiceProcess {
 public:
  ServiceProcess(const std::map<std::string, std::string>& env, const std::string& outFile,
                 const std::string& errFile);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool alive();
  // Sends `sig` and waits for the process to end; its wait status (as waitpid gives it).
  int end(int sig);
  // Waits up to `limit` for the process to exit by itself: its exit status, or -1.
  int exitStatus(std::chrono::seconds limit);
  // Whether it answers on 127.0.0.1:8080 within `limit` (false as soon as it has exited).
  bool waitUntilServing(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
};

// A client of 127.0.0.1:8080 that sends targets as written: 1 s to connect, 10 s to read.
httplib::Client serviceClient();

// Whether `done` comes true within `seconds`, asked every 50 ms.
bool waitFor(const std::function<bool()>& done, int seconds);

}  // namespace tw::testing
