#pragma once
// A scratch directory for one test, removed with its files when it goes,
// and the plain file reads and writes that tests do in it.

#include <string>

namespace orvane::test {

class ScratchDir {
public:
  ScratchDir(); // under the system's temporary directory; aborts the test program if it cannot
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // `name` is relative to the directory.
  void write(const std::string &name, const std::string &bytes) const;
  std::string read(const std::string &name) const;

private:
  std::string path_;
};

// Whole-file helpers for any path.
void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);

} // namespace orvane::test
