#include "platform/frame-channel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <numeric>
#include <stdexcept>

#include "frame-channel-layout.h"

namespace fc {

using namespace detail;

// Threads: the sending thread owns all of it; noteChange on any thread touches only the
// header fields, through `header`.
struct FrameSender::Impl {
    std::string objectName;
    // The whole object, remapped when the channel grows: only frame data is written through it.
    Mapping mapping;
    // The header page mapped once more on its own. It never moves, so every header field
    // is reached through it, by the sending thread as well as by noteChange on others.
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

    Shared* shared() const { return header.shared(); }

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
    Shared* shared = this->shared();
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
    Shared* shared = this->shared();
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
        wakeReceivers(shared);
        return false;
    }
    // Reserved, not only sized: a full /dev/shm then fails here instead of raising SIGBUS
    // in the middle of a copy.
    const bool ok = ftruncate(mapping.fd, static_cast<off_t>(mapSizeFor(fresh))) == 0
        && posix_fallocate(mapping.fd, 0, static_cast<off_t>(mapSizeFor(fresh))) == 0
        && mapping.map(mapSizeFor(fresh), PROT_READ | PROT_WRITE);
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
    // Receivers that found the slots odd meanwhile wait for this.
    wakeReceivers(shared);
    return ok;
}

std::size_t FrameSender::Impl::claimSlot()
{
    Shared* shared = this->shared();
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
    Shared* shared = this->shared();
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
    Shared* shared = impl_->shared();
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
    Shared* shared = impl_->shared();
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
    wakeReceivers(shared);
    return true;
}

uint64_t FrameSender::framesSent() const
{
    return impl_->next - 1;
}

FrameSender::Demand FrameSender::waitForDemand(std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    Shared* shared = impl_->shared();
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
    // The sending thread may be remapping `mapping` meanwhile; the header page stays put.
    Shared* shared = impl_->shared();
    shared->changes.fetch_add(1);
    // Receivers wait on `futex`: it moves after `changes`, as after a frame, so none misses it.
    wakeReceivers(shared);
}

} // namespace fc
