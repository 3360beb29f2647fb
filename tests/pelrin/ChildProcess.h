// Runs a program as a child process for end-to-end tests: argv and environment are given in
// full (no shell, no PATH search, nothing inherited), standard input reads /dev/null, and
// standard output and standard error are captured separately.
//
// Cross-built programs are started through the emulator the build names; see
// emulatedCommand() for which variables reach the guest and which the emulator itself.
#pragma once

#include "qor/osdep/UniqueDescriptor.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vyn::pelrin::test {

// Descriptors are owned by qor's UniqueDescriptor.
using UniqueFd = qor::osdep::UniqueDescriptor;

// "NAME=value" entries, in the order given.
using Environment = std::vector<std::string>;

struct Command {
    std::string program;           // absolute or relative path; not searched on PATH
    std::vector<std::string> argv; // argv[0] included
    Environment environment;
};

struct ChildResult {
    bool exited = false; // ended through exit/return from main
    int exitStatus = -1; // meaningful when exited
    int termSignal = 0;  // the signal that ended it when !exited
    std::string out;     // standard output, every byte
    std::string err;     // standard error, every byte
};

// Starts the command, collects both streams until the child closes them and reaps it.
// Throws std::system_error when the child cannot be started (including a failed execve),
// std::runtime_error when it is still running after `timeout` (it is then killed and
// reaped). Core dumps of the child are disabled.
[[nodiscard]] ChildResult runChild(const Command& command,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A command that starts `program` with `args` (argv[1..]) and `guestEnvironment`, directly
// when `emulator` is empty, otherwise as `emulator... -E NAME=value... program args...` so
// that guest-only variables such as LD_PRELOAD reach the emulated program and not the
// emulator. `hostEnvironment` is the environment of the process actually executed (the
// emulator when there is one, which passes it on to its guest).
[[nodiscard]] Command emulatedCommand(const std::vector<std::string>& emulator,
                                      const std::string& program,
                                      const std::vector<std::string>& args,
                                      const Environment& guestEnvironment,
                                      const Environment& hostEnvironment = {});

// How the built tool is run under a simulated user database (nss_wrapper).
struct ToolSettings {
    std::string nssWrapper;           // the wrapper library, preloaded last
    std::vector<std::string> preload; // modules ahead of the wrapper, so their symbols win
    std::string libraryPath;          // LD_LIBRARY_PATH, where libvynsslinit.so.13 is found
    std::string passwdFile;           // NSS_WRAPPER_PASSWD
    std::string groupFile;            // NSS_WRAPPER_GROUP
    // Off for a child whose real and effective ids differ: the leak checker traces the
    // process, which the kernel then refuses, and the run fails.
    bool leakCheck = true;
    Environment extra; // further variables for the tool itself
};

// The tool's whole environment for `settings`, with this test's sanitizer settings passed on
// to an instrumented child. The preloaded wrapper comes ahead of the sanitizer runtime in the
// child's library list, which the runtime refuses unless told not to check.
[[nodiscard]] Environment toolEnvironment(const ToolSettings& settings);

// Splits a blank-separated word list, as the build passes the emulator command.
[[nodiscard]] std::vector<std::string> splitWords(const std::string& words);

} // namespace vyn::pelrin::test
