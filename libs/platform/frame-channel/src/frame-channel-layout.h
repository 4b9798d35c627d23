#pragma once

// The channel's shared-memory layout and the pieces both of its ends use: the futex, the
// process checks, the mapping of an object and the checks on its name and owner.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace fc::detail {

constexpr uint32_t kMagic = 0x56464333;  // "VFC3"
// A receiver may hold (pin) the slot it is reading; the sender writes only into a slot that
// is neither pinned nor the newest. With at most kSlots - 2 pins at a time there is always
// such a slot, so the sender never waits.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxPins = kSlots - 2;
constexpr int32_t kNoSlot = -1;
constexpr std::size_t kHeaderSize = 4096;
constexpr std::size_t kPage = 4096;
// How often a waiting receiver checks that its sender still exists, and how long the
// sender trusts that the receiver driving it is alive.
constexpr std::chrono::milliseconds kStaleCheckInterval{100};
// Frames up to 256 MiB; anything larger is a fault of the caller, not a frame.
constexpr std::size_t kMaxFrameSize = std::size_t{256} << 20;

struct Slot {
    std::atomic<uint64_t> seq;      // odd while the sender writes the slot
    std::atomic<uint64_t> frameNo;  // frame held by the slot, 0 for none
    std::atomic<uint64_t> size;
};

// One receiver's hold on a slot. `pid` is taken first (so a dead holder can be found and
// its pin reclaimed) and given back last.
struct Pin {
    std::atomic<int32_t> pid;   // 0 free, -1 being reclaimed
    std::atomic<int32_t> slot;  // kNoSlot when nothing is held
};

// Lives at the start of the shared object; the slots' data follows at kHeaderSize.
struct Shared {
    std::atomic<uint32_t> magic;    // written last by the sender's set-up
    std::atomic<uint32_t> closed;   // the sender has gone
    std::atomic<int32_t> ownerPid;
    std::atomic<uint32_t> futex;    // moves on every publish and at close
    std::atomic<uint32_t> waiters;
    std::atomic<uint64_t> capacity;  // bytes per slot
    std::atomic<uint64_t> published; // newest frame number, 0 for none
    std::atomic<uint32_t> demand;    // moves on every request for a frame; the sender waits on it
    std::atomic<uint32_t> changes;   // moves on every change the sender notes (with `futex`)
    std::atomic<int32_t> driver;     // pid of the receiver that asks for each frame, 0 for none
    Slot slots[kSlots];
    Pin pins[kMaxPins];
};
static_assert(sizeof(Shared) <= kHeaderSize);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "shared-memory atomics must be address-free");

inline std::size_t mapSizeFor(uint64_t capacity)
{
    return kHeaderSize + kSlots * static_cast<std::size_t>(capacity);
}

std::string errnoText(const std::string& what);

void futexWake(std::atomic<uint32_t>* word);
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout);

// Moves `futex` and wakes the receivers that wait on it: after a publish, a noted change,
// and the end of a grow.
inline void wakeReceivers(Shared* shared)
{
    shared->futex.fetch_add(1);
    if (shared->waiters.load() > 0)
        futexWake(&shared->futex);
}

// A zombie counts as dead: it will never close its channel.
bool processAlive(int32_t pid);

// Frees the pins of receivers that died while holding a slot.
void reclaimDeadPins(Shared* shared);

// Whether a receiver holds (or is about to validate a hold on) `index`. Read after the
// slot's sequence was made odd, this tells the sender whether it may write the slot: a
// receiver that pins it later sees the odd sequence and lets go.
inline bool slotPinned(const Shared* shared, std::size_t index)
{
    for (const auto& pin : shared->pins) {
        if (pin.slot.load() == static_cast<int32_t>(index))
            return true;
    }
    return false;
}

// Mapping and descriptor of one shared object.
struct Mapping {
    int fd = -1;
    void* base = MAP_FAILED;
    std::size_t size = 0;

    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // Through a mapping of the header page alone, which stays put while the channel grows;
    // a mapping of the whole object moves then and serves only the frames.
    Shared* shared() const { return static_cast<Shared*>(base); }
    uint8_t* slotData(std::size_t slot, uint64_t capacity) const
    {
        return static_cast<uint8_t*>(base) + kHeaderSize + slot * static_cast<std::size_t>(capacity);
    }
    bool mapped() const { return base != MAP_FAILED; }
    bool map(std::size_t bytes, int prot) { return mapOf(fd, bytes, prot); }
    // Maps `source`, which stays owned by its caller.
    bool mapOf(int source, std::size_t bytes, int prot)
    {
        // Populated at once: a fresh mapping would otherwise fault on every page of the
        // first frames it carries.
        void* fresh = mmap(nullptr, bytes, prot, MAP_SHARED | MAP_POPULATE, source, 0);
        if (fresh == MAP_FAILED)
            return false;
        unmap();
        base = fresh;
        size = bytes;
        return true;
    }
    void unmap()
    {
        if (base != MAP_FAILED)
            munmap(base, size);
        base = MAP_FAILED;
        size = 0;
    }
    void reset()
    {
        unmap();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void swap(Mapping& other)
    {
        std::swap(fd, other.fd);
        std::swap(base, other.base);
        std::swap(size, other.size);
    }
};

// Opens `objectName` read-only to look at it: without waiting (a FIFO under the name would
// wait for a writer) and without following a link. -1 (errno set) when it cannot.
int openToLook(const std::string& objectName);

// Same inode as the object currently reachable under `objectName`.
bool nameRefersTo(const std::string& objectName, int fd);

// Why the object `st` describes cannot be one of this user's channels (not a plain file,
// another user's, open to others), or nullptr when it can be.
const char* refusal(const struct stat& st);

// Refuses an object that is no plain file, that another user owns or that anyone else may open.
void checkOwnership(int fd, const std::string& objectName);

// The pid of the live sender that holds `objectName`, or 0 when there is none (the object
// is missing, half made, closed or its sender is dead). A sender of this process counts
// as live only when `selfIsStale` is false. Refuses what checkOwnership refuses.
int32_t liveOwner(const std::string& objectName, bool selfIsStale);

} // namespace fc::detail
