#pragma once
// The program's version. The one source is CMake's project version, compiled into a file of
// its own (generated/version.cpp) so that end-to-end builds can link the same program a second
// time as a newer release. The package identity, the app service and the update checks all
// read it here.
namespace tavrin::build {
extern const char kVersion[];
}  // namespace tavrin::build
