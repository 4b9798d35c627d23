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
#include <cstddef>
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

int openToLook(const std::string& objectName)
{
    return shm_open(objectName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
}

bool nameRefersTo(const std::string& objectName, int fd)
{
    Mapping other;
    other.fd = openToLook(objectName);
    if (other.fd < 0)
        return false;
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && fstat(other.fd, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

const char* refusal(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return "is not a shared-memory file";
    if (st.st_uid != geteuid())
        return "belongs to another user";
    if ((st.st_mode & 077) != 0)
        return "is open to other users";
    return nullptr;
}

void checkOwnership(int fd, const std::string& objectName)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw std::runtime_error(errnoText("frame channel " + objectName));
    if (const char* why = refusal(st))
        throw std::runtime_error("frame channel " + objectName + " " + why);
}

namespace {

// The header fields that tell whether a sender holds the object, as they were when read.
struct HeaderCopy {
    uint32_t magic = 0;
    uint32_t closed = 0;
    int32_t ownerPid = 0;
};

// Reads the header of an object of this user's (checked first) with pread, never through
// a mapping: whoever else can open the object may shrink it at any moment, and a read
// through a mapping past the new end raises SIGBUS. False when the object is too small
// to hold a header (not set up yet, or shrunk while read).
bool readHeader(int fd, const struct stat& st, HeaderCopy& copy)
{
    if (static_cast<std::size_t>(st.st_size) < kHeaderSize)
        return false;
    unsigned char bytes[sizeof(Shared)];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = pread(fd, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(&copy.magic, bytes + offsetof(Shared, magic), sizeof copy.magic);
    std::memcpy(&copy.closed, bytes + offsetof(Shared, closed), sizeof copy.closed);
    std::memcpy(&copy.ownerPid, bytes + offsetof(Shared, ownerPid), sizeof copy.ownerPid);
    return true;
}

int32_t liveOwnerOf(const HeaderCopy& header, bool selfIsStale)
{
    if (header.magic != kMagic || header.closed != 0 || (selfIsStale && header.ownerPid == getpid())
        || !processAlive(header.ownerPid))
        return 0;
    return header.ownerPid;
}

} // namespace

int32_t liveOwner(const std::string& objectName, bool selfIsStale)
{
    Mapping stale;
    stale.fd = openToLook(objectName);
    if (stale.fd < 0)
        return 0;
    checkOwnership(stale.fd, objectName);
    struct stat st {};
    HeaderCopy header;
    if (fstat(stale.fd, &st) != 0 || !readHeader(stale.fd, st, header))
        return 0;
    return liveOwnerOf(header, selfIsStale);
}

} // namespace detail

using namespace detail;

namespace {

// How long an object that is not set up yet may be its maker's, still at work.
constexpr std::chrono::seconds kSetUpGrace{10};

// Removes `object` when no live sender holds it. With `spareFresh`, one that is not set up
// yet is left alone while it is young: its maker may be alive and about to finish. What is
// not this user's own plain file is left as it is: another user may plant anything under
// a name like ours.
bool removeIfAbandoned(const std::string& object, bool spareFresh)
{
    Mapping existing;  // the descriptor only: nothing of the object is mapped
    existing.fd = openToLook(object);
    if (existing.fd < 0)
        return false;
    struct stat st {};
    if (fstat(existing.fd, &st) != 0 || refusal(st))
        return false;
    HeaderCopy header;
    const bool setUp = readHeader(existing.fd, st, header) && header.magic == kMagic;
    if (spareFresh && !setUp && time(nullptr) - st.st_ctime < kSetUpGrace.count())
        return false;
    if (setUp && liveOwnerOf(header, false) != 0)
        return false;
    // This object only, not one that a new sender made under the name meanwhile.
    return nameRefersTo(object, existing.fd) && shm_unlink(object.c_str()) == 0;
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
    for (const auto& object : objects)
        removed += removeIfAbandoned(object, true) ? 1 : 0;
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
