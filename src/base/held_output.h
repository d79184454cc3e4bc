// Output that a thread holds back to write it later in one piece: while a thread has a holder,
// its console lines (base/console.h) go to the holder instead, and so does what the tools it runs
// write (cmd/cmd.h). The batch import gathers each album's output this way.
#pragma once

#include <string_view>

namespace tw {

class heldOutput {
 public:
  // `bytes` written to `fd` (standard output or standard error), in the order they came.
  virtual void hold(int fd, std::string_view bytes) = 0;

 protected:
  ~heldOutput() = default;
};

// Sets the calling thread's holder; null writes at once again.
void holdOutput(heldOutput* holder);
// The calling thread's holder, or null.
heldOutput* outputHolder();

}  // namespace tw
