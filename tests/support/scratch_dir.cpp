// Scratch directories and whole-file helpers for tests.

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvane::test {

// Each ScratchDir owns a uniquely named directory and deletes the whole tree when destroyed; its
// read and write go through the free helpers below.
ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string &name, const std::string &bytes) const {
  writeFile(file(name), bytes);
}

std::string ScratchDir::read(const std::string &name) const { return readFile(file(name)); }

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes first, so an error that shows only then is still caught below.
  out.close();
  if (!out)
    ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "<cannot open " + path + ">";
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace orvane::test
