#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A cross-process lock over a per-user lock file ($XDG_RUNTIME_DIR/<name>.lock, else the
// per-user VelmorLink data folder; with neither there is no lock file). The kernel drops
// it when its holder dies, so a killed process never blocks the other one.
// Threads: each thread takes a lock object of its own; one object is not shared.
class FileLock {
public:
    // Opens the lock file afresh and waits for the lock; every open is its own owner, so
    // threads of one process are serialised too. When the file cannot be opened the lock
    // is not held (isHeld() is false) and the caller goes on without it.
    explicit FileLock(const std::string& name);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isHeld() const { return m_fd >= 0; }

    // Empty when the user has no folder of their own for it.
    static std::string pathFor(const std::string& name);

private:
    int m_fd = -1;
};

bool isStdoutTerminal();

// Writes the whole buffer to a descriptor in as few write() calls as the kernel allows,
// retrying short writes and EINTR; an error drops the rest.
void writeAll(int fd, const char* data, size_t size);

} // namespace platform
