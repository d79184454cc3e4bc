#include "base/base.h"

int main() {
  tw::initLogger();
  tw::logf("Tarnwick {} starting on http://localhost:8080", TARNWICK_VERSION);
  return 0;
}
