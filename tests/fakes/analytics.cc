/*
 * Builds the JSON answer of a label list and captures the process log by pointing file descriptor
 * 2 at a temporary file, which the reading methods open afresh on each call.
 */
#include "fakes/analytics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json_writer.h"

namespace fakes {

std::string lumenoList(const std::string& field, const std::vector<std::string>& names) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("data");
  w.beginArray();
  for (const std::string& n : names) {
    w.beginObject();
    w.key(field);
    w.string(n);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

logCapture::logCapture() {
  char tmpl[] = "/tmp/lumeno-log-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return;
  path_ = tmpl;
  // Keeps the old target of descriptor 2 so the destructor can put it back.
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

logCapture::~logCapture() {
  if (saved_ >= 0) {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> logCapture::lines() const {
  std::vector<std::string> out;
  std::ifstream f(path_);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

// The message is JSON-escaped first, since it is compared with raw log lines; a match needs
// "@message": with no space after the colon.
std::vector<std::string> logCapture::withMessage(const std::string& message) const {
  std::string needle;
  base::appendJSONString(needle, message);
  needle = "\"@message\":" + needle;
  std::vector<std::string> out;
  for (std::string& l : lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace fakes
