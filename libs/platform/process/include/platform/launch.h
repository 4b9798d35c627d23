#pragma once

#include <string>

// Starting a program that is not ours to keep: the launcher hands over to velmor-link and
// ends, so nothing of the launcher may hold on to the started program.
namespace platform {

// The running program's own file as the kernel names it (/proc/self/exe), whatever
// argv[0] says. Throws std::system_error when the kernel cannot name it (a path longer
// than it returns, no /proc).
std::string executablePath();

// `program` in the running program's own folder. Throws as executablePath does.
std::string pathBeside(const std::string& program);

// Throws std::system_error "cannot start <path>" with the errno that an exec of `path`
// would fail with, as far as it can be told beforehand: missing, not a regular file, no
// execute permission, path too long.
void checkExecutable(const std::string& path);

// Starts `path` (no PATH search, no shell) with argv[0] = path and no further arguments,
// our environment and our current folder, in a session of its own, with stdin, stdout and
// stderr on /dev/null and no other descriptor of ours, and returns without waiting.
// Throws std::system_error with the exec's errno when it cannot be started (missing, not
// executable, path too long). The started program is not reaped here: the caller is meant
// to end at once, which hands it over to init.
void startDetached(const std::string& path);

// Becomes `program` from the running program's own folder, with the same arguments (argv,
// ending in a null pointer), environment, descriptors, held signals and pending signals.
// Returns only by throwing std::system_error with the exec's errno.
void execBeside(const std::string& program, char* argv[]);

} // namespace platform
