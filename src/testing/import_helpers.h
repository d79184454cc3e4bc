// Checks shared by the import tests: the console read as lines, and the files of a folder tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tw::testing {

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each expected line appears among the console's lines in this order, others may lie between.
// An expected line ending in "*" matches every line that begins with the text before the star.
inline ::testing::AssertionResult printedInOrder(const std::string& console,
                                                 const std::vector<std::string>& expected) {
  auto lines = splitLines(console);
  auto at = lines.begin();
  for (const auto& want : expected) {
    at = std::find_if(at, lines.end(), [&](const std::string& line) {
      if (!want.empty() && want.back() == '*')
        return line.rfind(want.substr(0, want.size() - 1), 0) == 0;
      return line == want;
    });
    if (at == lines.end())
      return ::testing::AssertionFailure() << "missing, in order: \"" << want << "\"\nconsole:\n"
                                           << console;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Every file below `root`, as paths relative to it, sorted; nothing when it does not exist.
inline std::vector<std::string> filesUnder(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tw::testing
