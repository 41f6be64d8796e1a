#include "restore_run.h"

#include "logger/logging.h"

int startRestore(const config::Settings&, const std::vector<std::string>&, const util::Env&) {
  logger::Error("main", "restore: not implemented");
  return 255;
}
