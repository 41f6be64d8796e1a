// Fetches a core database of the given size (MiB, default 64) from the loopback
// stand-in of the core service and hands it back, the way a backup and a
// restore do, then prints the times and this process's peak RSS. The service
// runs in a forked child so that its own copies of the database do not count.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "backup/get_quorith_db.h"
#include "base/env.h"
#include "config/settings.h"
#include "restore/set_quorith_db.h"
#include "stage/stage_folder.h"
#include "testing/scratch_dir.h"
#include "testing/ws_core_server.h"

namespace {

[[noreturn]] void serve(size_t size, int ready_fd, int done_fd) {
  std::string db(size, '\0');
  std::mt19937_64 rng(42);  // NOLINT(cert-msc51-cpp): the same bytes on every run.
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(db.data() + i, &v, 8);
  }
  char verdict = 'N';
  {
    testing_support::WsCoreServer server;
    server.SetDatabase(db);
    uint16_t port = server.port();
    if (::write(ready_fd, &port, sizeof port) != sizeof port) ::_exit(1);
    char c;
    if (::read(done_fd, &c, 1) < 0) ::_exit(1);
    verdict = server.EditedDatabase() == db ? 'Y' : 'N';
  }
  if (::write(ready_fd, &verdict, 1) != 1) ::_exit(1);
  ::_exit(0);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t size = mib << 20;
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    serve(size, ready[1], done[0]);
  }
  ::close(ready[1]);
  ::close(done[0]);
  uint16_t port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) return 1;

  testing_support::ScratchDir dir;
  config::Settings s;
  s.ChecksumFile = dir.path();
  s.TmpBackupPath = dir / "backup";
  s.SnapshotFile = dir / "snapshot";
  s.Websocket = "127.0.0.1";
  s.WsPort = port;
  ::mkdir(s.TmpBackupPath.c_str(), 0775);
  stage::StageFolder stage = stage::StageFolder::Backup(s);
  if (!stage.BeginManifest().ok()) return 1;
  base::Env env;
  env.clock = &base::RealClock();
  env.runner = &base::RealCommandRunner();

  auto t0 = std::chrono::steady_clock::now();
  // A loaded machine can need more than the real 5-second answer limit for a
  // large database; the figures are wanted all the same.
  base::Error got = backup::GetQuorithDbWithin(stage, std::chrono::minutes(5), env);
  double fetch = secondsSince(t0);
  struct rusage after_fetch {};
  ::getrusage(RUSAGE_SELF, &after_fetch);
  auto t1 = std::chrono::steady_clock::now();
  base::Error set = restore::SetQuorithDb(stage, env);
  double hand_back = secondsSince(t1);

  char c = 'x', verdict = 'N';
  if (::write(done[1], &c, 1) != 1 || ::read(ready[0], &verdict, 1) != 1) verdict = 'N';
  int status = 0;
  ::waitpid(pid, &status, 0);

  struct stat st {};
  ::stat((s.TmpBackupPath + "/quorith_storage.sqlite").c_str(), &st);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  double peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf("database     %zu MiB\n", mib);
  std::printf("fetch        %.2f s (%s, file %lld bytes%s)\n", fetch,
              got.ok() ? "ok" : got.message().c_str(), static_cast<long long>(st.st_size),
              fetch > static_cast<double>(backup::kGetAnswerLimit.count())
                  ? "; beyond the real answer limit"
                  : "");
  std::printf("peak RSS after the fetch %.1f MiB\n",
              static_cast<double>(after_fetch.ru_maxrss) / 1024.0);
  std::printf("hand back    %.2f s (%s, service got it %s)\n", hand_back,
              set.ok() ? "ok" : set.message().c_str(), verdict == 'Y' ? "whole" : "NOT whole");
  std::printf("peak RSS     %.1f MiB = %.2fx the database (target at most 3x)\n", peak_mib,
              mib ? peak_mib / static_cast<double>(mib) : 0.0);
  return got.ok() && set.ok() && verdict == 'Y' && static_cast<size_t>(st.st_size) == size ? 0 : 1;
}
