// The command-line walk: checks that the arguments hold an accepted word or an
// archive name and writes the three command-line fields of Settings. Runs once,
// on the main thread, during start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"

// The text of the error ParseArgs returns for an invalid command line.
inline constexpr char kWrongAppParameters[] = "wrong app parameters";

// Whether an argument, wherever it stands, makes a command line valid: the
// run level's table of mode words answers.
using ValidWord = bool (*)(std::string_view arg);

// Walks `args` (the arguments after the program path) once. A command line is
// valid when `valid_word` accepts one of its arguments. "--jwt-token V" sets
// JwtToken, "--file-path V" FileHref, "--upload-path V" UploadPath =
// CloudRootURL + "/" + V; the last occurrence counts. V is then examined as an ordinary argument too. An option
// with no value after it makes the command line invalid. The token is never logged.
// "--jwt-token-file V" (the last one counts) reads JwtToken from the file V ("-":
// standard input) with ReadSecretFile once the walk is done; its error (naming
// the file, never the content) is returned as it is, and so is the refusal of
// "--jwt-token" and "--jwt-token-file" together. "--only V" is taken with its
// value and nothing of it is examined again; it is refused unless `narrowable`
// holds for the first argument ("-r", "-rf" or "--check"), and when given a
// second time (one list is never replaced by another without a word), and V
// must hold words as ParseOnlyWords accepts them (its error is returned as it is).
[[nodiscard]] base::Error ParseArgs(config::Settings& settings,
                                    const std::vector<std::string>& args, ValidWord valid_word,
                                    ValidWord narrowable);

// Overwrites, with 'x' and in place, every argument of `argv` that follows a
// "--jwt-token" (each value ParseArgs may take as the token), so that the
// process list (/proc/PID/cmdline, ps) shows the option with its value blanked
// while the run goes on. argv[0] is the program path; lengths stay the same.
// Call it on main's own argv once the arguments have been copied, before
// anything else runs.
void HideTokenArguments(int argc, char** argv);

// Whether args[i] is the value of a "--jwt-token" or "--jwt-token-file" before
// it: the bearer token or its file, never logged and never an archive path.
[[nodiscard]] bool IsTokenValue(const std::vector<std::string>& args, size_t i);

// The local archive a restore or a check works on: the first argument naming
// a ".zip" that is neither a token value nor the value of "--only"; empty
// when there is none.
[[nodiscard]] std::string ArchiveArgument(const std::vector<std::string>& args);
