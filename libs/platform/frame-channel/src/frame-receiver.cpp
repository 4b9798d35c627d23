#include "platform/frame-channel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "frame-channel-layout.h"

namespace fc {

using namespace detail;

// Threads: the receiving thread owns all of it; `header` is also read by requestFrame and
// stopDriving on other threads, under `headerLock`.
struct FrameReceiver::Impl {
    std::string objectName;
    // The whole object, remapped whenever the sender grows it: only frame data is read
    // through it, and only after the last remap of the pass.
    Mapping mapping;
    uint64_t lastSeen = 0;
    uint64_t skipped = 0;
    // The frame, copied out, when every pin is taken.
    std::vector<uint8_t> copied;

    // The change count last reported (or found at attach).
    uint32_t changesSeen = 0;

    std::chrono::steady_clock::time_point nextCheck;
    std::chrono::steady_clock::time_point nextPinCheck;

    // The header page mapped on its own. It stays put from attach to detach however often
    // `mapping` moves, so every header field (slots and pins too) is reached through it.
    // Attach and detach swap it under `headerLock` for requestFrame and stopDriving, which
    // come from any thread. `driving` outlives a sender: attaching to the next one drives it too.
    std::mutex headerLock;
    Mapping header;
    bool driving = false;

    // Only while attached, on the receiving thread (which alone attaches and detaches).
    Shared* shared() const { return header.shared(); }

    bool attach();
    void detach(bool removeAbandoned);
    // Detaches from a sender that died without closing (removing what it left behind) or
    // whose name another sender has taken over; leaves one that closed to the pass.
    bool senderGone();
    // Follows a sender that grew the object; false while the object is not that large yet.
    // A remap moves every frame: no data pointer may be held across it.
    bool covers(uint64_t capacity);
    Pin* claimPin();
    // Hands frame `frameNo` to `handler` while it is whole; false to try again.
    bool deliver(uint64_t frameNo, const FrameReceiver::FrameHandler& handler);
    // Copies frame `frameNo` out of slot `index` when it is still intact; false to try again.
    bool copy(std::size_t index, uint64_t frameNo, std::vector<uint8_t>& frame);
    // Waits at most `timeout` for `futex` to move on from `seen`.
    void wait(uint32_t seen, std::chrono::nanoseconds timeout);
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
    Mapping page;
    if (!page.mapOf(fresh.fd, kHeaderSize, PROT_READ | PROT_WRITE))
        return false;
    if (page.shared()->magic.load() != kMagic || page.shared()->closed.load() != 0)
        return false;
    if (!fresh.map(static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE))
        return false;
    mapping.reset();
    mapping.swap(fresh);
    lastSeen = 0;
    changesSeen = page.shared()->changes.load();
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
    // A sender that closed since the pass looked may already have gone with its name, but
    // it published its last frame first: the next pass takes that frame, then detaches.
    if (shared()->closed.load() != 0)
        return false;
    if (!processAlive(shared()->ownerPid.load())) {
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
    Shared* shared = this->shared();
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
    Shared* shared = this->shared();
    // Remapped here, before any frame data is pointed at.
    if (!covers(shared->capacity.load(std::memory_order_acquire)))
        return false;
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
    Shared* shared = this->shared();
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

void FrameReceiver::Impl::wait(uint32_t seen, std::chrono::nanoseconds timeout)
{
    Shared* shared = this->shared();
    shared->waiters.fetch_add(1);
    futexWait(&shared->futex, seen, timeout);
    shared->waiters.fetch_sub(1);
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
        // Every header field below is read through the header page: `deliver` may remap
        // `mapping` and detaching starts the pass again, so no pointer is kept across either.
        // Read before `published`: a sender that closed published its last frame before,
        // and a receiver that is late still gets it.
        const bool closed = impl_->shared()->closed.load() != 0;
        const uint32_t futexValue = impl_->shared()->futex.load();
        const uint64_t newest = impl_->shared()->published.load(std::memory_order_acquire);
        // The newest frame could not be had: a newer one replaced it meanwhile (`futex` has
        // moved, so the wait below returns at once), or the sender is growing the channel,
        // or it died or stopped in the middle of that (then only the checks below end it).
        bool missed = false;
        if (newest != 0 && newest != impl_->lastSeen) {
            if (impl_->deliver(newest, handler)) {
                if (newest > impl_->lastSeen + 1 && impl_->lastSeen != 0)
                    impl_->skipped += newest - impl_->lastSeen - 1;
                impl_->lastSeen = newest;
                return Status::Frame;
            }
            missed = true;
        }
        if (closed) {
            impl_->detach(false);
            continue;
        }
        // Read after `futex`: a change noted after this read moves `futex` and ends the wait.
        // A missed frame goes first, as a newer one would.
        const uint32_t changes = impl_->shared()->changes.load();
        if (!missed && changes != impl_->changesSeen) {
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
        impl_->wait(futexValue, std::min<Clock::duration>(left, kStaleCheckInterval));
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
