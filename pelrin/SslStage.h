// The tool's one job once the account check has passed: load the SSL initialisation
// library, initialise it and un-initialise it again.
#pragma once

namespace vyn::pelrin {

// Thrown in place of an exception of a type that is not a standard exception when one
// leaves an entry point of the SSL initialisation library. The library is unloaded while the
// exception propagates, so the original object (its destructor, its type information) must
// not outlive it; this one belongs to the tool.
struct ForeignLibraryException {};

// Loads "libvynsslinit.so.13" through the loader's search path, resolves VYNSSLINIT_Init and
// VYNSSLINIT_Uninit (both before either is called), calls Init and, when it returns non-zero,
// Uninit, then unloads the library. Throws, always after the library was unloaded:
//   std::runtime_error "Failed to load VYN SSL Init" when it cannot be loaded;
//   PosixError (line 489, the loader's text) when an entry point is missing;
//   std::runtime_error "Failed to initialize VYN SSL" when Init returns 0;
//   std::runtime_error with the same what() text when an entry point throws a
//   std::exception; ForeignLibraryException when it throws anything else.
void runSslStage();

} // namespace vyn::pelrin
