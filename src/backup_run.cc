#include "backup_run.h"

#include "logger/logging.h"

int startBackup(const config::Settings&, const std::vector<std::string>&, const util::Env&) {
  logger::Error("main", "backup: not implemented");
  return 255;
}
