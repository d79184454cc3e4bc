#include "testing/capture_log.h"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "testing/testing.h"

namespace tw::testing {

CaptureLog::CaptureLog() {
  std::fflush(stderr);
  char tmpl[] = "/tmp/tarnwick-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  file_ = tmpl;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

CaptureLog::~CaptureLog() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(file_.c_str());
}

std::vector<std::string> CaptureLog::lines() const {
  std::fflush(stderr);
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(readFile(file_));
  for (std::string line; std::getline(in, line);)
    out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

}  // namespace tw::testing
