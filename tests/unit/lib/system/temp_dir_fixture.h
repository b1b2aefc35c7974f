// A BuiltinTest with a fresh temporary directory for each test, removed
// with everything in it afterwards, and small helpers to make files there.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/builtin_fixture.h"

namespace kestro::test {

class TempDirTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    char name[] = "/tmp/kestro-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    const std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    BuiltinTest::TearDown();
  }
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream out(At(name), std::ios::binary);
    out << bytes;
    return At(name);
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  std::string dir_;
};

}  // namespace kestro::test
