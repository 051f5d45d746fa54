// Running an independent implementation (python3 with PyNaCl, the openssl command) beside the
// code under test, and a scratch directory for the files they exchange.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::testing {

struct Ran {
  int status = -1;  // the exit status, or -1 when the command could not be run
  std::string out;  // standard output and standard error together
};

// Runs a shell command line and collects what it prints.
inline Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A python3 that can import nacl (the distribution's first, since another python3 may come
// earlier on the path), or empty when there is none.
inline std::string pythonWithNacl() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    if (run(std::string(candidate) + " -c 'import nacl.public, nacl.signing'").status == 0) {
      return candidate;
    }
  }
  return "";
}

inline bool haveOpenSSL() { return run("openssl version").status == 0; }

// A fresh directory, removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::testing
