// The schema of the state database, inside the state module.
#pragma once

#include <vector>

namespace tw {

// The tables of the current version, for an empty database.
extern const char* const currentSchema;

// The SQL that takes a database of version `from` to version from + 1.
struct migrationStep {
  int from;
  const char* sql;
};
// One step for each version older than the current one, but 0 (an empty database gets
// currentSchema).
const std::vector<migrationStep>& migrationSteps();

}  // namespace tw
