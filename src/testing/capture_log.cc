/*
 * Splits the text captured from standard error into lines and takes one leading date and time off
 * each that has it.
 */
#include "testing/capture_log.h"

#include <regex>
#include <sstream>

namespace tw::testing {

std::vector<std::string> CaptureLog::lines() const {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(stderr_.text());
  for (std::string line; std::getline(in, line);)
    out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

}  // namespace tw::testing
