#include "modes.h"

#include <algorithm>
#include <array>

#include "config/settings.h"
#include "get_archive.h"

namespace {

constexpr ModeNeeds kOnlyConfigured{};
// The modes that change the hub, or pack or unpack an archive.
constexpr ModeNeeds kBackupNeeds{.run_lock = true, .archive_key = true,
                                 .cloud = CloudUse::kWhenUploading};
constexpr ModeNeeds kRestoreNeeds{.run_lock = true, .archive_key = true,
                                  .cloud = CloudUse::kWhenFromCloud};
constexpr RestoreFlags kForced{.force = true, .component_restore = true};

constexpr std::array kModes = {
    Mode{.word = "-b", .needs = kBackupNeeds, .run = Starts::kBackup},
    Mode{.word = "-r", .needs = kRestoreNeeds, .run = Starts::kRestore,
         .restore = {.force = false, .component_restore = true}, .narrowable = true},
    Mode{.word = "-rf", .needs = kRestoreNeeds, .run = Starts::kRestore, .restore = kForced,
         .narrowable = true},
    Mode{.word = "-f", .needs = kOnlyConfigured, .restore = kForced},
    Mode{.word = "--check",
         .needs = {.archive_key = true, .cloud = CloudUse::kWhenFromCloud},
         .run = Starts::kCheck,
         .narrowable = true},
    Mode{.word = "-l", .needs = kOnlyConfigured, .run = Starts::kListing},
    Mode{.word = "--list"},
    Mode{.word = "nvm"},
    Mode{.word = "quorith"},
    Mode{.word = "--recover", .valid_anywhere = false, .needs = {.run_lock = true},
         .run = Starts::kRecover},
    Mode{.word = "--status", .valid_anywhere = false,
         .needs = {.configuration = false, .user_check = false}, .run = Starts::kStatus},
    Mode{.word = ".zip", .part_of_argument = true},
};

bool matches(const Mode& mode, std::string_view arg) {
  return mode.part_of_argument ? arg.find(mode.word) != std::string_view::npos : arg == mode.word;
}

}  // namespace

std::span<const Mode> AllModes() { return kModes; }

const Mode* FindMode(std::string_view first_word) {
  auto it = std::find_if(kModes.begin(), kModes.end(),
                         [&](const Mode& m) { return matches(m, first_word); });
  return it == kModes.end() ? nullptr : &*it;
}

ModeNeeds NeedsOf(std::string_view first_word) {
  const Mode* mode = FindMode(first_word);
  return mode == nullptr ? ModeNeeds{} : mode->needs;
}

bool IsValidWord(std::string_view arg) {
  return std::any_of(kModes.begin(), kModes.end(),
                     [&](const Mode& m) { return m.valid_anywhere && matches(m, arg); });
}

bool IsNarrowable(std::string_view first_word) {
  const Mode* mode = FindMode(first_word);
  return mode != nullptr && mode->narrowable;
}

RestoreFlags RestoreFlagsOf(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    const Mode* mode = FindMode(arg);
    if (mode != nullptr && mode->restore.component_restore) return mode->restore;
  }
  return {};
}

bool TalksToCloud(const ModeNeeds& needs, const config::Settings& settings) {
  switch (needs.cloud) {
    case CloudUse::kWhenUploading:
      return !settings.JwtToken.empty() || !settings.JwtTokenFile.empty();
    case CloudUse::kWhenFromCloud:
      return FromCloud(settings);
    case CloudUse::kNever:
      break;
  }
  return false;
}
