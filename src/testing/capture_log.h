// Collects the lines of the standard logger (standard error) written during its life, without
// their date and time, so that tests can compare the service's log lines exactly. Only one may
// live at a time. Used by tests only.
#pragma once

#include <string>
#include <vector>

#include "testing/testing.h"

namespace tw::testing {

class CaptureLog {
 public:
  CaptureLog() : stderr_(stderr) {}

  // Every line so far, "YYYY/MM/DD HH:MM:SS " taken off where a line has it.
  std::vector<std::string> lines() const;

 private:
  CaptureStream stderr_;
};

}  // namespace tw::testing
