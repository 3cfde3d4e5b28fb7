#include "support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string sourceDir() { return LUMENO_SOURCE_DIR; }
std::string binaryDir() { return LUMENO_BINARY_DIR; }

std::string pluginBinary() {
  if (const char* p = std::getenv("LUMENO_PLUGIN_BINARY"); p != nullptr && *p != '\0') return p;
  return binaryDir() + "/gpx_lumenodeck";
}

std::string goVectorsPath() {
  if (const char* p = std::getenv("LUMENO_GO_VECTORS")) return p;
  for (const std::string& cand : {sourceDir() + "/tests/data/go-vectors.json",
                                  sourceDir() + "/../shared/go-vectors.json"}) {
    std::ifstream f(cand);
    if (f.good()) return cand;
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
