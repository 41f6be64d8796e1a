// Drives one cloud transfer for bench/cloud and prints its wall time
// and the process's peak resident set size.
//   cloud_bench upload URL ARCHIVE CA_FILE
//   cloud_bench download URL DOWNLOAD_DIR CA_FILE
// The token comes from the environment (BENCH_TOKEN) so it never shows in ps.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/transfer.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s upload|download URL ARCHIVE|DIR CA_FILE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  const char* token = std::getenv("BENCH_TOKEN");
  base::Env env;
  env.clock = &base::RealClock();
  env.runner = &base::RealCommandRunner();
  env.paths.cloud_ca_file = argv[4];
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  if (mode == "upload") {
    base::Error err = cloud::Upload(argv[2], argv[3], token ? token : "", env);
    outcome = err.ok() ? "ok" : err.message();
  } else {
    env.paths.download_dir = argv[3];
    auto saved = cloud::Download(argv[2], token ? token : "", env);
    outcome = saved ? *saved : saved.error().message();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("stowline %-8s %7.2f s  peak RSS %6.1f MiB  (%s)\n", mode.c_str(), seconds,
              usage.ru_maxrss / 1024.0, outcome.c_str());
  return outcome == "ok" || mode == "download" ? 0 : 1;
}
