// Runs a shell command line from a test: the tests cross-check our formats
// with other tools (Info-ZIP, md5sum, dpkg-query, Python's zipfile), whose
// command lines they build themselves from scratch folder names.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testing_support {

struct ShellRun {
  int status = -1;  // The exit status; -1 when it did not exit normally.
  std::string output;
};

// Runs `line` with /bin/sh and captures its standard output.
inline ShellRun Shell(const std::string& line) {
  ShellRun r;
  // NOLINTNEXTLINE(cert-env33-c): a test's own command line, on purpose run by the shell.
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace testing_support
