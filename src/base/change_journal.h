// The seam through which a run records what it is about to change on the hub
// before it changes it: the services it stops and starts, the components it
// puts back. The run journal (run_journal.h) is the real one; a run
// without one (a check, a test that does not ask) records nothing. Called from
// the run's main thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  // Before the service is stopped. On failure the stop must not go ahead.
  [[nodiscard]] virtual Error ServiceStopping(const std::string& name,
                                              const std::string& init) = 0;
  // After the service was started again.
  virtual void ServiceStarted(const std::string& name) = 0;
  // Before a component is put back from the archive. On failure it must not be.
  [[nodiscard]] virtual Error ComponentChanging(const std::string& label,
                                                const std::vector<std::string>& paths) = 0;
  // After a component was put back whole: from the archive (`from_archive`)
  // or, by a rollback, from the pre-restore snapshot.
  virtual void ComponentPutBack(const std::string& label, bool from_archive) = 0;
  // Before a file of a component is written from the archive when the
  // pre-restore snapshot holds no copy of it: a mend can tell such a file from
  // its old content by nothing but this entry. On failure it must not be written.
  [[nodiscard]] virtual Error UnsavedFileWriting(const std::string& label,
                                                 const std::string& path) = 0;
  // Whether the run may have changed the component: a rollback and a mend put
  // back only what it may have changed.
  [[nodiscard]] virtual bool MayHaveChanged(const std::string& label) const = 0;
  // Whether the run may have written `path`, a file the snapshot holds no copy of.
  [[nodiscard]] virtual bool MayHaveWrittenUnsaved(const std::string& label,
                                                   const std::string& path) const = 0;
  // After a put-back from the snapshot that the root side confirmed.
  virtual void FilePutBack(const std::string& label, const std::string& path) = 0;
  // A backup begins (true) or has finished (false) writing its archive.
  [[nodiscard]] virtual Error ArchivePacking(bool packing) = 0;
  // After the component restore: what was put back stays for good, so nothing
  // of it is left to mend. False when a component is still changing (its
  // rollback failed): it stays in the record, and the snapshot it needs stays.
  [[nodiscard]] virtual bool SettleComponents() = 0;
};

}  // namespace base
