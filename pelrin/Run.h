// The tool's run sequence and its single failure handler.
#pragma once

namespace vyn::pelrin {

// Throws std::runtime_error unless the process's real user id is that of the web server's
// account "webserv". Only the real user id counts; the effective one is not examined.
void checkAccount();

// The whole job, in order; throws on the first failure.
void runSequence();

// Runs the sequence and turns every failure into one line on std::cerr:
//   std::exception     -> "[Pelrin] std::exception: " + what() + "\n", returns 1;
//   anything else      -> "[Pelrin] Unknown exception!\n", then rethrows (the caller has no
//                         handler, so the process terminates abnormally).
// Returns 0 when the sequence succeeded. Objects of the sequence are destroyed before the
// line is written.
int runGuarded();

} // namespace vyn::pelrin
