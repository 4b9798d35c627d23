#include "frame-channel-layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/child-process.h"
#include "platform/frame-channel.h"

namespace fc {

namespace detail {

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void futexWake(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

bool processAlive(int32_t pid)
{
    return platform::processRunning(pid);
}

void reclaimDeadPins(Shared* shared)
{
    for (auto& pin : shared->pins) {
        int32_t pid = pin.pid.load();
        if (pid > 0 && !processAlive(pid) && pin.pid.compare_exchange_strong(pid, -1)) {
            pin.slot.store(kNoSlot);
            pin.pid.store(0);
        }
    }
}

bool nameRefersTo(const std::string& objectName, int fd)
{
    Mapping other;
    other.fd = shm_open(objectName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (other.fd < 0)
        return false;
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && fstat(other.fd, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void checkOwnership(int fd, const std::string& objectName)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw std::runtime_error(errnoText("frame channel " + objectName));
    if (st.st_uid != geteuid())
        throw std::runtime_error("frame channel " + objectName + " belongs to another user");
    if ((st.st_mode & 077) != 0)
        throw std::runtime_error("frame channel " + objectName + " is open to other users");
}

int32_t liveOwner(const std::string& objectName, bool selfIsStale)
{
    Mapping stale;
    stale.fd = shm_open(objectName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (stale.fd < 0)
        return 0;
    checkOwnership(stale.fd, objectName);
    struct stat st {};
    if (fstat(stale.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize
        || !stale.map(kHeaderSize, PROT_READ))
        return 0;
    const Shared* shared = stale.shared();
    const int32_t owner = shared->ownerPid.load();
    if (shared->magic.load() != kMagic || shared->closed.load() != 0 || (selfIsStale && owner == getpid())
        || !processAlive(owner))
        return 0;
    return owner;
}

} // namespace detail

using namespace detail;

namespace {

// How long an object that is not set up yet may be its maker's, still at work.
constexpr std::chrono::seconds kSetUpGrace{10};

// Removes `object` when no live sender holds it. With `spareFresh`, one that is not set up
// yet is left alone while it is young: its maker may be alive and about to finish.
bool removeIfAbandoned(const std::string& object, bool spareFresh)
{
    {
        Mapping existing;
        existing.fd = shm_open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (existing.fd < 0)
            return false;
        struct stat st {};
        if (spareFresh && fstat(existing.fd, &st) == 0) {
            const bool setUp = static_cast<std::size_t>(st.st_size) >= kHeaderSize && existing.map(kHeaderSize, PROT_READ)
                && existing.shared()->magic.load() == kMagic;
            if (!setUp && time(nullptr) - st.st_ctime < kSetUpGrace.count())
                return false;
        }
    }
    if (liveOwner(object, false) != 0)
        return false;
    return shm_unlink(object.c_str()) == 0;
}

} // namespace

bool removeAbandoned(const std::string& name)
{
    return removeIfAbandoned(objectName(name), false);
}

std::size_t removeAbandonedChannels(const std::string& prefix)
{
    // POSIX shared memory objects are the files of /dev/shm; names carry the user and session.
    const std::string stem = objectName(prefix + "-").substr(1);
    std::vector<std::string> objects;
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string file = entry->d_name;
            if (file.size() > stem.size() && file.compare(0, stem.size(), stem) == 0)
                objects.push_back("/" + file);
        }
        closedir(dir);
    }
    std::size_t removed = 0;
    for (const auto& object : objects) {
        try {
            removed += removeIfAbandoned(object, true) ? 1 : 0;
        } catch (const std::exception&) {
            // Another user's object under a name like ours: not ours to remove.
        }
    }
    return removed;
}

std::string uniqueName(const std::string& prefix)
{
    unsigned char random[16];
    std::size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
        if (got < 0 && errno != EINTR)
            throw std::runtime_error(errnoText("cannot make a frame channel name"));
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    std::string name = prefix + "-";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : random) {
        name += kHex[byte >> 4];
        name += kHex[byte & 15];
    }
    return name;
}

std::string objectName(const std::string& name)
{
    // Per user and per session: the runtime folder tells two sessions of one user apart.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    uint32_t hash = 2166136261u;
    for (const char* p = runtime ? runtime : ""; *p; ++p)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    std::string clean;
    for (char c : name.substr(0, 100))
        clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/velmor-fc-%u-%08x-", static_cast<unsigned>(geteuid()), hash);
    return prefix + clean;
}

} // namespace fc
