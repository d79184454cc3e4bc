// Running external programs: looked up on PATH, started without a shell, standard input from the
// null device, no time limit.
//
//   if (auto err = runCmd("rsgain", {"easy", dir}); err) ...
//
// Error texts: `exec: "NAME": executable file not found in $PATH` for a program that is not on
// PATH, "exit status N" for a non-zero exit, "signal: NAME" (e.g. "signal: killed") for a child
// ended by a signal, "fork/exec PATH: <reason>" when the program was found but could not start.
// Safe to call from several threads at once: the parent's pipes are close-on-exec, so no child
// keeps another run's pipe open.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tw {

// Runs the program with its standard output and standard error being the service's own; on a
// thread that holds its output back (base/held_output.h), both go to the holder instead.
Error runCmd(const std::string& name, const std::vector<std::string>& args);

struct CmdOutput {
  std::string out;  // what the program wrote to standard output
  std::string err;  // and to standard error (empty when combined)
};

enum class Capture {
  Separate,  // standard output and standard error collected apart
  Combined,  // both into `out`, in the order written
};

// Runs the program and collects its output instead of passing it on. The output collected so far
// is kept in `*output` also when the run fails.
Error runCapture(const std::string& name, const std::vector<std::string>& args, Capture mode,
                 CmdOutput* output);

// The full path of `name` on PATH (or `name` itself when it holds a slash), or the not-found error.
Result<std::string> lookPath(const std::string& name);

}  // namespace tw
