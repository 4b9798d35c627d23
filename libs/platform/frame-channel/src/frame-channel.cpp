#include "platform/frame-channel.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "platform/child-process.h"

namespace fc {

namespace {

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

std::size_t mapSizeFor(uint64_t capacity)
{
    return kHeaderSize + kSlots * static_cast<std::size_t>(capacity);
}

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

// A zombie counts as dead: it will never close its channel.
bool processAlive(int32_t pid)
{
    return platform::processRunning(pid);
}

// Frees the pins of receivers that died while holding a slot.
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

// Whether a receiver holds (or is about to validate a hold on) `index`. Read after the
// slot's sequence was made odd, this tells the sender whether it may write the slot: a
// receiver that pins it later sees the odd sequence and lets go.
bool slotPinned(const Shared* shared, std::size_t index)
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

// Same inode as the object currently reachable under `objectName`.
bool nameRefersTo(const std::string& objectName, int fd)
{
    Mapping other;
    other.fd = shm_open(objectName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (other.fd < 0)
        return false;
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && fstat(other.fd, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Refuses an object that another user owns or that anyone else may open.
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

// The pid of the live sender that holds `objectName`, or 0 when there is none (the object
// is missing, half made, closed or its sender is dead). A sender of this process counts
// as live only when `selfIsStale` is false. Refuses objects of other users.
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

} // namespace

bool removeAbandoned(const std::string& name)
{
    const std::string object = objectName(name);
    {
        Mapping existing;
        existing.fd = shm_open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (existing.fd < 0)
            return false;
    }
    if (liveOwner(object, false) != 0)
        return false;
    return shm_unlink(object.c_str()) == 0;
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

// ---------------------------------------------------------------------------------------

struct FrameSender::Impl {
    std::string objectName;
    Mapping mapping;
    // The header page mapped once more on its own: `mapping` moves when the channel grows,
    // this stays put for noteChange on other threads.
    Mapping header;
    // The request count at the last Asked.
    uint32_t demandSeen = 0;
    // The driver last checked, whether it was alive, and when to look again.
    int32_t checkedDriver = 0;
    bool driverAlive = false;
    std::chrono::steady_clock::time_point nextDriverCheck;
    uint64_t capacity = 0;
    uint64_t next = 1;
    // The frame last written into each slot, and the slot of the newest one (kSlots for
    // none). The free slot written last is reused first: it is the likeliest to be cached.
    uint64_t written[kSlots] = {};
    std::size_t newest = kSlots;

    void create();
    bool grow(std::size_t size);
    // A slot that is neither the newest nor held by a receiver, its sequence made odd;
    // kSlots when there is none.
    std::size_t claimSlot();
    // Whether a live receiver drives the channel.
    bool driven();
};

void FrameSender::Impl::create()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        mapping.fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mapping.fd >= 0)
            break;
        if (errno != EEXIST)
            throw std::runtime_error(errnoText("cannot create frame channel " + objectName));
        // Left by a sender that died, or by an earlier sender of this process.
        const int32_t owner = liveOwner(objectName, true);
        if (owner != 0)
            throw std::runtime_error("frame channel " + objectName + " is in use by process " + std::to_string(owner));
        shm_unlink(objectName.c_str());
    }
    if (mapping.fd < 0)
        throw std::runtime_error("cannot create frame channel " + objectName);
    if (ftruncate(mapping.fd, kHeaderSize) != 0 || !mapping.map(kHeaderSize, PROT_READ | PROT_WRITE)
        || !header.mapOf(mapping.fd, kHeaderSize, PROT_READ | PROT_WRITE)) {
        const std::string error = errnoText("cannot set up frame channel " + objectName);
        shm_unlink(objectName.c_str());
        throw std::runtime_error(error);
    }
    Shared* shared = mapping.shared();
    shared->ownerPid.store(getpid());
    shared->capacity.store(0);
    for (auto& pin : shared->pins)
        pin.slot.store(kNoSlot);
    shared->magic.store(kMagic);
}

bool FrameSender::Impl::grow(std::size_t size)
{
    if (size > kMaxFrameSize)
        return false;
    const uint64_t fresh = (size + kPage - 1) / kPage * kPage;
    Shared* shared = mapping.shared();
    // Receivers that are copying a slot see its sequence move and retry with the new
    // layout; one that pins a slot from now on finds it odd and lets go.
    for (auto& slot : shared->slots)
        slot.seq.fetch_add(1);
    reclaimDeadPins(shared);
    const bool held = std::any_of(std::begin(shared->pins), std::end(shared->pins),
                                  [](const Pin& pin) { return pin.slot.load() != kNoSlot; });
    if (held) {
        // The new layout would overlap the frame a receiver still reads: this frame is
        // dropped rather than waited for, and the slots stay as they were.
        for (auto& slot : shared->slots)
            slot.seq.fetch_add(1);
        return false;
    }
    // Reserved, not only sized: a full /dev/shm then fails here instead of raising SIGBUS
    // in the middle of a copy.
    const bool ok = ftruncate(mapping.fd, static_cast<off_t>(mapSizeFor(fresh))) == 0
        && posix_fallocate(mapping.fd, 0, static_cast<off_t>(mapSizeFor(fresh))) == 0
        && mapping.map(mapSizeFor(fresh), PROT_READ | PROT_WRITE);
    shared = mapping.shared();
    if (ok) {
        capacity = fresh;
        shared->capacity.store(fresh);
    }
    for (auto& slot : shared->slots) {
        slot.frameNo.store(0);
        slot.size.store(0);
        slot.seq.fetch_add(1);
    }
    std::fill(std::begin(written), std::end(written), 0);
    newest = kSlots;
    // Nothing to read until the next frame; receivers wait instead of looking for it.
    shared->published.store(0);
    return ok;
}

std::size_t FrameSender::Impl::claimSlot()
{
    Shared* shared = mapping.shared();
    std::size_t order[kSlots];
    std::iota(std::begin(order), std::end(order), 0);
    std::sort(std::begin(order), std::end(order), [this](std::size_t a, std::size_t b) { return written[a] > written[b]; });
    for (std::size_t index : order) {
        if (index == newest || slotPinned(shared, index))
            continue;
        Slot& slot = shared->slots[index];
        const uint64_t seq = slot.seq.load(std::memory_order_relaxed);
        // Odd first, then the pins once more: a receiver pins, then reads the sequence, so
        // one of the two sides always sees the other.
        slot.seq.store(seq + 1);
        if (!slotPinned(shared, index))
            return index;
        slot.seq.store(seq + 2, std::memory_order_release);  // untouched, still whole
    }
    // Only receivers that moved between slots while this looked can make every slot seem
    // held (at most kMaxPins are held at once).
    return kSlots;
}

bool FrameSender::Impl::driven()
{
    Shared* shared = mapping.shared();
    int32_t pid = shared->driver.load();
    if (pid <= 0)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (pid != checkedDriver || now >= nextDriverCheck) {
        checkedDriver = pid;
        driverAlive = processAlive(pid);
        nextDriverCheck = now + kStaleCheckInterval;
        // Its receiver died without letting go; one that asks later names itself again.
        if (!driverAlive)
            shared->driver.compare_exchange_strong(pid, 0);
    }
    return driverAlive;
}

FrameSender::FrameSender(const std::string& name) : impl_(std::make_unique<Impl>())
{
    impl_->objectName = objectName(name);
    impl_->create();
}

FrameSender::~FrameSender()
{
    Shared* shared = impl_->mapping.shared();
    shared->closed.store(1);
    shared->futex.fetch_add(1);
    futexWake(&shared->futex);
    // A newer sender may already own the name.
    if (nameRefersTo(impl_->objectName, impl_->mapping.fd))
        shm_unlink(impl_->objectName.c_str());
}

bool FrameSender::send(const void* data, std::size_t size)
{
    return send(size, [data, size](uint8_t* destination) {
        if (size > 0)
            std::memcpy(destination, data, size);
    });
}

bool FrameSender::send(std::size_t size, const Writer& write)
{
    if (size > impl_->capacity && !impl_->grow(size))
        return false;
    const std::size_t index = impl_->claimSlot();
    if (index == kSlots)
        return false;
    Shared* shared = impl_->mapping.shared();
    const uint64_t frameNo = impl_->next++;
    Slot& slot = shared->slots[index];
    const uint64_t seq = slot.seq.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    write(impl_->mapping.slotData(index, impl_->capacity));
    slot.size.store(size, std::memory_order_relaxed);
    slot.frameNo.store(frameNo, std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_release);
    impl_->written[index] = frameNo;
    impl_->newest = index;
    shared->published.store(frameNo, std::memory_order_release);
    shared->futex.fetch_add(1);
    if (shared->waiters.load() > 0)
        futexWake(&shared->futex);
    return true;
}

uint64_t FrameSender::framesSent() const
{
    return impl_->next - 1;
}

FrameSender::Demand FrameSender::waitForDemand(std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    Shared* shared = impl_->mapping.shared();
    for (;;) {
        const uint32_t demand = shared->demand.load(std::memory_order_acquire);
        if (demand != impl_->demandSeen) {
            impl_->demandSeen = demand;
            return Demand::Asked;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return impl_->driven() ? Demand::Driven : Demand::Undriven;
        // Returns early on a request, a signal or a spurious wake-up; the loop tells them apart.
        futexWait(&shared->demand, demand, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
}

void FrameSender::noteChange()
{
    // Through the header page of its own: the sending thread may be remapping `mapping`.
    Shared* shared = impl_->header.shared();
    shared->changes.fetch_add(1);
    // Receivers wait on `futex`: it moves after `changes`, as after a frame, so none misses it.
    shared->futex.fetch_add(1);
    if (shared->waiters.load() > 0)
        futexWake(&shared->futex);
}

// ---------------------------------------------------------------------------------------

struct FrameReceiver::Impl {
    std::string objectName;
    Mapping mapping;
    uint64_t lastSeen = 0;
    uint64_t skipped = 0;
    // The frame, copied out, when every pin is taken.
    std::vector<uint8_t> copied;

    // The change count last reported (or found at attach).
    uint32_t changesSeen = 0;

    std::chrono::steady_clock::time_point nextCheck;
    std::chrono::steady_clock::time_point nextPinCheck;

    // requestFrame and stopDriving come from any thread and so use the header page mapped
    // on its own (`mapping` moves when the channel grows); attach and detach swap it under
    // `headerLock`. `driving` outlives a sender: attaching to the next one drives it too.
    std::mutex headerLock;
    Mapping header;
    bool driving = false;

    bool attach();
    void detach(bool removeAbandoned);
    // Detaches from a sender that died without closing (removing what it left behind) or
    // whose name another sender has taken over.
    bool senderGone();
    // Follows a sender that grew the object; false while the object is not that large yet.
    // A remap moves everything: no pointer into the mapping may be held across it.
    bool covers(uint64_t capacity);
    Pin* claimPin();
    // Hands frame `frameNo` to `handler` while it is whole; false to try again.
    bool deliver(uint64_t frameNo, const FrameReceiver::FrameHandler& handler);
    // Copies frame `frameNo` out of slot `index` when it is still intact; false to try again.
    bool copy(std::size_t index, uint64_t frameNo, std::vector<uint8_t>& frame);
};

bool FrameReceiver::Impl::attach()
{
    Mapping fresh;
    fresh.fd = shm_open(objectName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fresh.fd < 0) {
        if (errno == ENOENT)
            return false;
        throw std::runtime_error(errnoText("cannot open frame channel " + objectName));
    }
    checkOwnership(fresh.fd, objectName);
    struct stat st {};
    if (fstat(fresh.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize)
        return false;  // still being set up
    if (!fresh.map(static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE))
        return false;
    if (fresh.shared()->magic.load() != kMagic || fresh.shared()->closed.load() != 0)
        return false;
    Mapping page;
    if (!page.mapOf(fresh.fd, kHeaderSize, PROT_READ | PROT_WRITE))
        return false;
    mapping.reset();
    mapping.swap(fresh);
    lastSeen = 0;
    changesSeen = mapping.shared()->changes.load();
    std::lock_guard<std::mutex> lock(headerLock);
    header.swap(page);
    if (driving)
        header.shared()->driver.store(getpid());
    return true;
}

void FrameReceiver::Impl::detach(bool removeAbandoned)
{
    if (removeAbandoned && nameRefersTo(objectName, mapping.fd))
        shm_unlink(objectName.c_str());
    mapping.reset();
    std::lock_guard<std::mutex> lock(headerLock);
    header.reset();
}

bool FrameReceiver::Impl::senderGone()
{
    if (!processAlive(mapping.shared()->ownerPid.load())) {
        detach(true);
        return true;
    }
    if (!nameRefersTo(objectName, mapping.fd)) {
        detach(false);
        return true;
    }
    return false;
}

bool FrameReceiver::Impl::covers(uint64_t capacity)
{
    if (capacity > kMaxFrameSize)
        throw std::runtime_error("frame channel " + objectName + " is corrupt");
    if (mapSizeFor(capacity) <= mapping.size)
        return true;
    // The sender grew the object; it never shrinks, so the larger mapping stays valid.
    struct stat st {};
    if (fstat(mapping.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < mapSizeFor(capacity))
        return false;
    if (!mapping.map(static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE))
        throw std::runtime_error(errnoText("cannot map frame channel " + objectName));
    return true;
}

Pin* FrameReceiver::Impl::claimPin()
{
    Shared* shared = mapping.shared();
    const int32_t self = getpid();
    for (int round = 0; round < 2; ++round) {
        for (auto& pin : shared->pins) {
            int32_t free = 0;
            if (pin.pid.compare_exchange_strong(free, self))
                return &pin;
        }
        // Every pin is taken: by other receivers, or by receivers that died holding one.
        const auto now = std::chrono::steady_clock::now();
        if (round > 0 || now < nextPinCheck)
            break;
        nextPinCheck = now + kStaleCheckInterval;
        reclaimDeadPins(shared);
    }
    return nullptr;
}

bool FrameReceiver::Impl::deliver(uint64_t frameNo, const FrameReceiver::FrameHandler& handler)
{
    // Remapped here, before anything points into the mapping.
    if (!covers(mapping.shared()->capacity.load(std::memory_order_acquire)))
        return false;
    Shared* shared = mapping.shared();
    std::size_t index = 0;
    while (index < kSlots && shared->slots[index].frameNo.load(std::memory_order_relaxed) != frameNo)
        ++index;
    if (index == kSlots)
        return false;
    Pin* pin = claimPin();
    if (!pin) {
        if (!copy(index, frameNo, copied))
            return false;
        handler(copied.data(), copied.size());
        return true;
    }
    struct Release {
        Pin* pin;
        ~Release()
        {
            pin->slot.store(kNoSlot, std::memory_order_release);
            pin->pid.store(0, std::memory_order_release);
        }
    } release{pin};
    pin->slot.store(static_cast<int32_t>(index));
    Slot& slot = shared->slots[index];
    const uint64_t seq = slot.seq.load();
    if ((seq & 1) || slot.frameNo.load(std::memory_order_relaxed) != frameNo)
        return false;
    // The sender leaves the slot and the layout alone while it is pinned.
    const uint64_t size = slot.size.load(std::memory_order_relaxed);
    const uint64_t capacity = shared->capacity.load(std::memory_order_relaxed);
    if (size > capacity || mapSizeFor(capacity) > mapping.size)
        return false;
    handler(mapping.slotData(index, capacity), static_cast<std::size_t>(size));
    return true;
}

bool FrameReceiver::Impl::copy(std::size_t index, uint64_t frameNo, std::vector<uint8_t>& frame)
{
    Shared* shared = mapping.shared();
    Slot& slot = shared->slots[index];
    const uint64_t seq = slot.seq.load(std::memory_order_acquire);
    if (seq & 1)
        return false;
    const uint64_t capacity = shared->capacity.load(std::memory_order_relaxed);
    const uint64_t size = slot.size.load(std::memory_order_relaxed);
    if (slot.frameNo.load(std::memory_order_relaxed) != frameNo || size > capacity
        || mapSizeFor(capacity) > mapping.size)
        return false;
    frame.resize(static_cast<std::size_t>(size));
    if (!frame.empty())
        std::memcpy(frame.data(), mapping.slotData(index, capacity), frame.size());
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == seq;
}

FrameReceiver::FrameReceiver(const std::string& name) : impl_(std::make_unique<Impl>())
{
    impl_->objectName = objectName(name);
    impl_->attach();
}

FrameReceiver::~FrameReceiver()
{
    stopDriving();
}

FrameReceiver::Status FrameReceiver::receive(std::vector<uint8_t>& frame, std::chrono::milliseconds timeout)
{
    return receiveInPlace([&frame](const uint8_t* data, std::size_t size) { frame.assign(data, data + size); },
                          timeout);
}

FrameReceiver::Status FrameReceiver::receiveInPlace(const FrameHandler& handler, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = deadline - Clock::now();
        if (impl_->mapping.fd < 0 && !impl_->attach()) {
            if (left <= Clock::duration::zero())
                return Status::Timeout;
            std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
            continue;
        }
        Shared* shared = impl_->mapping.shared();
        if (shared->closed.load() != 0) {
            impl_->detach(false);
            continue;
        }
        const uint32_t futexValue = shared->futex.load();
        const uint64_t newest = shared->published.load(std::memory_order_acquire);
        if (newest != 0 && newest != impl_->lastSeen) {
            if (impl_->deliver(newest, handler)) {
                if (newest > impl_->lastSeen + 1 && impl_->lastSeen != 0)
                    impl_->skipped += newest - impl_->lastSeen - 1;
                impl_->lastSeen = newest;
                return Status::Frame;
            }
            if (left <= Clock::duration::zero())
                return Status::Timeout;
            continue;
        }
        // Read after `futex`: a change noted after this read moves `futex` and ends the wait.
        const uint32_t changes = shared->changes.load();
        if (changes != impl_->changesSeen) {
            impl_->changesSeen = changes;
            return Status::Changed;
        }
        if (Clock::now() >= impl_->nextCheck) {
            impl_->nextCheck = Clock::now() + kStaleCheckInterval;
            if (impl_->senderGone())
                continue;
        }
        if (left <= Clock::duration::zero())
            return Status::Timeout;
        shared->waiters.fetch_add(1);
        futexWait(&shared->futex, futexValue, std::min<Clock::duration>(left, kStaleCheckInterval));
        shared->waiters.fetch_sub(1);
    }
}

uint64_t FrameReceiver::framesSkipped() const
{
    return impl_->skipped;
}

bool FrameReceiver::requestFrame()
{
    std::lock_guard<std::mutex> lock(impl_->headerLock);
    impl_->driving = true;
    if (!impl_->header.mapped())
        return false;
    Shared* shared = impl_->header.shared();
    if (shared->closed.load() != 0)
        return false;
    shared->driver.store(getpid());
    shared->demand.fetch_add(1, std::memory_order_release);
    futexWake(&shared->demand);
    return true;
}

void FrameReceiver::stopDriving()
{
    std::lock_guard<std::mutex> lock(impl_->headerLock);
    impl_->driving = false;
    if (!impl_->header.mapped())
        return;
    // Leaves a driver of another process alone.
    int32_t self = getpid();
    impl_->header.shared()->driver.compare_exchange_strong(self, 0);
}

} // namespace fc
