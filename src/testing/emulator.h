// Whether the tests run under a user-mode emulator (a cross build sets
// STOWLINE_UNDER_EMULATOR), for the few behaviours the emulator cannot show.
#pragma once

namespace testing_support {

#ifdef STOWLINE_UNDER_EMULATOR
inline constexpr bool kUnderEmulator = true;
#else
inline constexpr bool kUnderEmulator = false;
#endif

// qemu-user carries out posix_spawn's child as a plain fork, so a program that
// cannot be started shows up as the child's exit status 127 instead of as the
// spawn's own error; on the hub itself the spawn reports it.
inline constexpr char kNoSpawnErrorUnderEmulator[] =
    "the user-mode emulator reports a failed exec as exit status 127, not as the spawn's error";

}  // namespace testing_support
