// Secrets (a bearer token, an encryption key) read from a file instead of a
// command line, where every process on the machine could read them. The file
// must be private to its owner; its content never appears in an error.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// The secret in `path` ("-": standard input): the file's bytes with one
// trailing newline dropped. The last component is opened without following a
// link, and a named file must be a regular file. An error names the file and
// what is wrong (missing, unreadable, readable by group or others, not a
// regular file, empty, shorter than `min_length`, larger than 64 KiB) and never
// holds any of its content. Wipe the result with WipeSecret when done.
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path, size_t min_length);

// Overwrites every byte `secret` holds (its whole capacity) so that the memory
// keeps no copy once it is freed, then empties it.
void WipeSecret(std::string& secret);

}  // namespace base
