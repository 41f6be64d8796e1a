/*
 * Tells whether an archive would restore here by going through the preparation of a restore and
 * putting nothing back: get the archive, list it, check the space, unpack into a private folder,
 * verify the manifest, then report component by component. The early steps build on one another,
 * so a failure there ends the check with that one reason. Later findings gather in a `reasons`
 * list that the report helpers share by reference. Each way out of runCheck passes through
 * verdict, which turns that list into the last line and the outcome.
 */
#include "check_run.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "archive/archive_key.h"
#include "archive/zip_unpack.h"
#include "base/cleanup.h"
#include "base/file_io.h"
#include "base/strings.h"
#include "cloud/transfer.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "logger/progress_line.h"
#include "only_words.h"
#include "restore/put_back.h"
#include "restore/set_permissions.h"
#include "stage/free_space.h"
#include "stage/manifest.h"
#include "stage/ownership_record.h"
#include "stage/stage_folder.h"

namespace {

constexpr char kTag[] = "check";

// The staged file of the controller memory that selects the write-back route.
constexpr char kFlashImage[] = "nvm.bin";

// Follows links, and any failure of stat reads as "missing", not only an absent file. The text is
// for the report alone: a missing file adds no reason here.
std::string sizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_size) + " bytes";
}

// An empty list is the only way to succeed, so a finding that must fail the check has to be pushed
// into `reasons`; printing it is not enough. Reasons {"a", "b"} end the line with ": a; b".
Outcome verdict(std::ostream& out, const std::vector<std::string>& reasons) {
  if (reasons.empty()) {
    out << "verdict: the archive would restore on this hub\n" << std::flush;
    return Outcome::kSucceeded;
  }
  out << "verdict: the archive would NOT restore on this hub:";
  for (size_t i = 0; i < reasons.size(); ++i) out << (i == 0 ? " " : "; ") << reasons[i];
  out << "\n" << std::flush;
  return Outcome::kFailed;
}

// Unpacks with this hub's key, held only for this, and reports the archive's
// encryption: the unpacking checks the key first and each entry's
// authentication code before that entry is decrypted (what it wrote goes again
// when a later code fails), and takes the digest of every file it writes.
base::Error unpackWithKey(const config::Settings& settings, const std::string& archive,
                          const std::string& folder, uint64_t max_total, bool encrypted,
                          const base::Env& env, std::ostream& out,
                          stage::FileDigests& digests) {
  base::Result<std::optional<archive::ArchiveKey>> key = archive::ConfiguredArchiveKey(settings);
  // A key that cannot be read ends the check before anything is unpacked, for an unencrypted
  // archive too.
  if (!key) {
    out << "encryption: " << (encrypted ? "WinZip AES-256" : "none")
        << "; this hub's key cannot be read\n";
    return key.error();
  }
  // Null when this hub has no key configured. It points into `key`, which therefore has to live
  // until unzipFiles returns.
  const archive::ArchiveKey* k = key->has_value() ? &key->value() : nullptr;
  logger::ProgressLine progress(env.progress_fd, env.clock, "unpacking", 0);
  base::Error e = archive::unzipFiles(archive, folder + "/", max_total, k, &progress, &digests);
  progress.Finish();
  // For an unencrypted archive this line says "none" even when the unpacking failed; that failure
  // reaches the report through the returned error and the verdict.
  if (!encrypted) {
    out << "encryption: none"
        << (k != nullptr ? " (this hub encrypts its backups; the archive restores without the key)"
                         : "")
        << "\n";
  } else if (e.ok()) {
    out << "encryption: WinZip AES-256; this hub's key opens it and every entry passes its "
           "authentication check\n";
  } else {
    out << "encryption: WinZip AES-256; " << e.message() << "\n";
  }
  return e;
}

// The archive's ownership record, reported; empty when missing or unreadable.
stage::FileInfoRecord readOwnership(const std::string& folder, std::ostream& out,
                                   std::vector<std::string>& reasons) {
  // A missing record adds no reason, while one that does not decode does. Both return an empty
  // record, so each app file is then listed with "no ownership recorded".
  base::Result<std::string> text = base::ReadWholeFile(folder + "/app_file.info");
  if (!text) {
    out << "ownership record: missing\n";
    return {};
  }
  base::Result<stage::FileInfoRecord> record = stage::DecodeFileInfo(*text);
  if (!record) {
    out << "ownership record: unreadable (" << record.error().message() << ")\n";
    reasons.push_back("the ownership record is not valid");
    return {};
  }
  return *record;
}

// One app's lines: each file with its size and recorded ownership, and what
// this hub's configuration or the restore's checks would refuse.
void reportApp(const config::Settings& settings, const std::string& folder,
               const restore::Component& component, const stage::FileInfoRecord& ownership,
               std::ostream& out, std::vector<std::string>& reasons) {
  const std::string& label = component.label;
  // Kept apart from `reasons` so that the app's heading can say whether this app alone is
  // accepted, whatever was found before it.
  std::vector<std::string> app_reasons;
  if (!settings.Apps.contains(label)) app_reasons.push_back("not configured on this hub");
  // The file lines are held back because the heading printed above them depends on what this loop
  // finds.
  std::string lines;
  for (const std::string& path : component.paths) {
    lines += "  " + path + ": " + sizeOf(folder + "/" + stage::StagedFileName(label, path));
    auto app = ownership.find(label);
    // Stays null when the app or the path is not in the record. Otherwise it points into
    // `ownership`, so nothing is copied.
    const std::vector<std::string>* values = nullptr;
    if (app != ownership.end() && app->second.contains(path)) values = &app->second.at(path);
    if (values == nullptr) {
      lines += ", no ownership recorded";
    } else if (values->size() < 3) {
      lines += ", ownership record incomplete";
      app_reasons.push_back("the ownership of " + path + " is incomplete");
    } else {
      // The record's order is mode, owner, group: {"640", "dunmire", "users"} prints "owner
      // dunmire, group users, mode 640".
      lines += ", owner " + (*values)[1] + ", group " + (*values)[2] + ", mode " + (*values)[0];
      // The order matters: hasSpecialBits is asked only about a mode that validMode has already
      // accepted.
      if (!restore::validName((*values)[1]) || !restore::validName((*values)[2]) ||
          !restore::validMode((*values)[0]) || restore::hasSpecialBits((*values)[0])) {
        app_reasons.push_back("the recorded ownership of " + path + " would be refused");
      }
    }
    // Skipped for an app that is not configured: the one reason above covers it, and each of its
    // files would otherwise add another.
    if (settings.Apps.contains(label) && !config::IsConfiguredFile(settings, label, path)) {
      lines += ", not among the app's files here";
      app_reasons.push_back(path + " is not among its files here");
    }
    lines += "\n";
  }
  out << "app " << label << ": "
      << (app_reasons.empty() ? "accepted by this hub's configuration"
                              : "NOT accepted by this hub's configuration")
      << "\n"
      << lines;
  // The label goes in front because the verdict joins the reasons of all apps in one line, as in
  // "app dunmire: not configured on this hub".
  for (const std::string& r : app_reasons) reasons.push_back("app " + label + ": " + r);
}

// What the restore would put back for one component, as report lines.
void reportComponent(const config::Settings& settings, const std::string& folder,
                     const restore::Component& component, const stage::FileInfoRecord& ownership,
                     std::ostream& out, std::vector<std::string>& reasons) {
  // Only the app case can add reasons. The core database and the controller memory are described
  // with their sizes and leave the verdict as it is.
  switch (component.kind) {
    case restore::ComponentKind::kCoreDatabase:
      // Reads paths[0] unchecked, so a core database component must come with at least one path.
      out << "core database: "
          << sizeOf(folder + "/" + stage::StagedFileName(component.label, component.paths[0]))
          << "\n";
      return;
    case restore::ComponentKind::kControllerMemory:
      for (const std::string& path : component.paths) {
        const std::string name = stage::StagedFileName(component.label, path);
        out << "controller memory: " << name << ", " << sizeOf(folder + "/" + name) << ", "
            << (name == kFlashImage
                    ? "written back with the flash tool (zv-zw-flash), on a chip of type 5"
                    : "written back with the gateway's recover script (zgw_recover.sh)")
            << "\n";
      }
      return;
    case restore::ComponentKind::kApp:
      reportApp(settings, folder, component, ownership, out, reasons);
      return;
  }
}

}  // namespace

// Supplies the real download; runCheck takes it as a parameter, so a caller can pass another one.
Outcome startCheck(const config::Settings& settings, const std::vector<std::string>& args,
                   const base::Env& env, std::ostream& out) {
  return runCheck(settings, args, env, out, cloud::Download);
}

Outcome runCheck(const config::Settings& settings, const std::vector<std::string>& args,
                 const base::Env& env, std::ostream& out, const ArchiveDownload& download) {
  logger::Debug(kTag, "Checking an archive...");
  base::Result<ArchiveSource> source = GetArchive(settings, args, download, env);
  if (!source) {
    logger::Error(kTag, source.error());
    return verdict(out, {"the archive could not be downloaded: " + source.error().message()});
  }
  // Declared before the guard below, which refers to it and runs when the function returns.
  const std::string archive = source->path;
  // A downloaded archive goes on every way out, after the private folder
  // (whose guard, made later, runs first).
  base::Cleanup remove_download([&archive, downloaded = source->downloaded] {
    // With an error_code a failed removal throws nothing and leaves the verdict as it was.
    std::error_code ec;
    if (downloaded && !archive.empty()) std::filesystem::remove(archive, ec);
  });
  if (archive.empty()) return verdict(out, {"no archive given"});
  out << "archive: " << archive << " (" << sizeOf(archive) << ")\n";

  // The same refusal for space as a restore, for the unpacked files alone.
  base::Result<std::vector<archive::ArchiveEntry>> entries = archive::ListArchive(archive);
  if (!entries) return verdict(out, {"the archive cannot be read: " + entries.error().message()});
  // The declared total serves twice: as the space that must be free, and as the max_total given to
  // unzipFiles.
  base::Result<uint64_t> unpacked = archive::DeclaredSize(*entries);
  if (!unpacked) {
    logger::Error(kTag, unpacked.error());
    return verdict(out, {"the archive cannot be read: " + unpacked.error().message()});
  }
  if (base::Error e = stage::CheckFreeSpace({{settings.ChecksumFile, *unpacked}}, *env.disk);
      !e.ok()) {
    logger::Error(kTag, e);
    return verdict(out, {e.message()});
  }

  // A folder of its own, never a working folder: a restore or a backup may run
  // meanwhile, and nothing of theirs is touched.
  std::string pattern = settings.ChecksumFile + "/.check-XXXXXX";
  // mkdtemp needs a writable string, since it replaces the six X in place: afterwards `pattern`
  // holds the real folder name, which `folder` below refers to. It creates the folder with mode
  // 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    base::Error e = base::PosixError("mkdtemp " + pattern, errno);
    logger::Error(kTag, e);
    return verdict(out, {e.message()});
  }
  const std::string& folder = pattern;
  // Made only once the folder exists, so a failed mkdtemp leaves nothing to remove.
  base::Cleanup remove_folder([&folder] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  // A copy, so that the caller's settings keep their own TmpBackupPath while the StageFolder below
  // is made with the private folder.
  config::Settings unpacked_settings = settings;
  unpacked_settings.TmpBackupPath = folder;

  // One encrypted entry is enough for the whole archive to be reported as encrypted.
  const bool encrypted = std::any_of(entries->begin(), entries->end(),
                                     [](const archive::ArchiveEntry& e) { return e.encrypted; });
  stage::FileDigests digests;
  if (base::Error e =
          unpackWithKey(settings, archive, folder, *unpacked, encrypted, env, out, digests);
      !e.ok()) {
    logger::Error(kTag, e);
    return verdict(out, {"the archive cannot be unpacked: " + e.message()});
  }
  // From here on findings are collected instead of ending the check, so one run can name several
  // problems. Only --only words that cannot be resolved still return at once.
  std::vector<std::string> reasons;
  // With --only, the report covers what that restore would touch, and nothing else.
  base::Result<std::vector<std::string>> only = OnlyWords(settings, args);
  if (!only) return verdict(out, {only.error().message()});
  stage::StageFolder unpacked_folder = stage::StageFolder::Backup(unpacked_settings);
  unpacked_folder.TakeDigests(std::move(digests));
  stage::ChecksumCheck check = unpacked_folder.Verify(*only);
  // Counts files, not components: one label with two paths and another with one give 3.
  size_t files = 0;
  for (const auto& [label, paths] : check.restore_list) files += paths.size();
  if (base::Error e = CheckArchiveHolds(*only, check.restore_list); !e.ok()) {
    reasons.push_back(e.message());
  }
  if (!check.valid) {
    // Takes precedence over the empty list below, so a manifest that does not verify is not also
    // reported as naming no component.
    reasons.push_back("the checksum manifest does not verify (the log names the file)");
  } else if (check.restore_list.empty()) {
    reasons.push_back("the archive names no component to restore");
  }
  out << "checksum manifest: " << files << " files"
      << (only->empty() ? "" : " of " + base::JoinText(*only, ", ")) << ", "
      << (check.valid ? "all verified" : "NOT verified") << "\n";

  const stage::FileInfoRecord ownership = readOwnership(folder, out, reasons);
  // Runs even when the manifest did not verify, so the report still describes whatever components
  // the restore list holds.
  for (const restore::Component& component : restore::ComponentsOf(check.restore_list)) {
    reportComponent(settings, folder, component, ownership, out, reasons);
  }
  return verdict(out, reasons);
}
