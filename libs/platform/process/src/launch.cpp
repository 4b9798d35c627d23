/*
 * Names the running program's own file through /proc/self/exe and builds paths beside it, checks
 * ahead of time whether a path could be executed, and starts programs either detached through
 * posix_spawn or by replacing the running image with execv. startDetached keeps its spawn file
 * actions and attributes in a SpawnSetup, whose destructor frees both on every way out, including
 * a throw from check.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace platform {

namespace {

// posix_spawn calls report failure as a nonzero return that is itself the error number; they do
// not set errno, so rc becomes the code.
void check(int rc, const char* what)
{
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), what);
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        // A constructor that throws runs no destructor, so the file actions already set up are
        // destroyed here before check throws.
        if (const int rc = posix_spawnattr_init(&attributes); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            check(rc, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

std::string executablePath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0)
        throw std::system_error(errno, std::generic_category(), "cannot name the running program (/proc/self/exe)");
    // readlink adds no terminator and cuts a longer path off silently, so a result filling the
    // whole buffer counts as too long: with PATH_MAX 4096, a length of 4096 throws ENAMETOOLONG.
    if (static_cast<std::size_t>(length) >= sizeof path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                "cannot name the running program (/proc/self/exe)");
    return std::string(path, static_cast<std::size_t>(length));
}

std::string pathBeside(const std::string& program)
{
    std::string path = executablePath();
    path.erase(path.rfind('/') + 1);  // the kernel's path is absolute: there is a '/'
    return path + program;
}

void checkExecutable(const std::string& path)
{
    struct stat file {};
    int error = 0;
    if (::stat(path.c_str(), &file) != 0)
        error = errno;
    else if (!S_ISREG(file.st_mode))
        error = EACCES;  // what exec says of a folder or a device
    else if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
        error = errno;
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + path);
}

void startDetached(const std::string& path)
{
    SpawnSetup setup;
    // Our terminal and pipes stay ours: a reader waiting for our end of a pipe must not
    // wait for the started program too.
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
    // Closes every descriptor above stderr in the child, including those without close-on-exec.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    // Signals that we block or ignore (SIGPIPE) are not the started program's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    check(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawnattr_setsigmask");
    // Puts every signal back to its default action in the child, so a signal ignored here is not
    // ignored there.
    check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr_setsigdefault");
    // A session of its own: closing the terminal that started us does not end it.
    check(posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    // posix_spawn wants writable argument strings, hence a copy of path rather than path.c_str().
    std::string argv0 = path;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + path);
}

void execBeside(const std::string& program, char* argv[])
{
    const std::string path = pathBeside(program);
    execv(path.c_str(), argv);
    // execv returns only on failure, so errno here is the exec's error.
    throw std::system_error(errno, std::generic_category(), "cannot start " + path);
}

} // namespace platform
