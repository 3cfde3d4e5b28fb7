// Shared test helpers: where the source tree, the built binaries and shared fixtures are.
#pragma once

#include <string>

namespace testsupport {

// The source tree (holds proto/, plugin.json, ...).
std::string sourceDir();
// The CMake build directory of this build (holds gpx_lumenodeck, devhost).
std::string binaryDir();
// The plugin executable under test: $LUMENO_PLUGIN_BINARY when set (e.g. the static build),
// else this build's gpx_lumenodeck.
std::string pluginBinary();
// The reference vectors file (go-vectors.json) shipped beside the repository, or "" when absent.
std::string goVectorsPath();
// Whole file as a string; fails the calling test when unreadable.
std::string readFile(const std::string& path);

}  // namespace testsupport
