// Test helpers for the label sources: an analytics-server answer builder and a capture of the
// process log.
//
// `logCapture` redirects file descriptor 2 (where the process logger writes its JSON lines) to
// a temporary file for its lifetime and restores it afterwards; only one may be alive at a time.
//
//   fakes::logCapture logs;
//   ... code under test ...
//   EXPECT_EQ(logs.count("Missing field in Lumeno API response"), 1u);
#pragma once

#include <string>
#include <vector>

namespace fakes {

// {"data":[{"<field>":"<name>"},...]}
std::string lumenoList(const std::string& field, const std::vector<std::string>& names);

class logCapture {
 public:
  logCapture();
  ~logCapture();
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> lines() const;
  // Lines whose "@message" is `message`.
  std::vector<std::string> withMessage(const std::string& message) const;
  size_t count(const std::string& message) const { return withMessage(message).size(); }

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace fakes
