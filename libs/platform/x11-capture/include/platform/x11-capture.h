#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace platform::x11 {

// One monitor of the X screen as RandR reports it. Every field takes part in the
// comparison, so a change of position, size or physical size counts as a change.
struct MonitorInfo {
    std::string name;
    bool primary = false;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t widthMm = 0;
    uint32_t heightMm = 0;

    bool operator==(const MonitorInfo& other) const;
    bool operator!=(const MonitorInfo& other) const { return !(*this == other); }
};

// Primary first, then by (y, x, name): the order in which the first entry is the one a
// user would call "the screen".
void sortMonitors(std::vector<MonitorInfo>& monitors);

// A connection to the X server named by DISPLAY (or by the given name). Each thread that
// talks to the server keeps its own connection, so a long capture never delays the
// monitor watcher. Not shared between threads.
class Connection {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit Connection(const char* displayName = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True once the server has gone away or the stream broke; the connection is then useless.
    bool hasError() const;

    // The monitors of the default screen, each cut to the root window, sorted by
    // sortMonitors. Without RandR 1.5 the whole root window counts as one monitor named
    // "root". Empty when the server is gone.
    std::vector<MonitorInfo> monitors();

    xcb_connection_t* handle() const { return m_conn.get(); }
    uint32_t rootWindow() const { return m_root; }

private:
    std::string atomName(uint32_t atom);

    struct Disconnect {
        void operator()(xcb_connection_t* c) const;
    };
    std::unique_ptr<xcb_connection_t, Disconnect> m_conn;
    uint32_t m_root = 0;
    bool m_hasRandr15 = false;
    std::map<uint32_t, std::string> m_atomNames;
};

// Copies `bytes` bytes of BGRX pixels to dst as BGRA with alpha 0xFF; a partial pixel at
// the end is copied as it is. The ranges must not overlap.
void copyWithOpaqueAlpha(uint8_t* dst, const uint8_t* src, size_t bytes);

// Copies one rectangle of the root window per call, through a MIT-SHM segment backed by
// a memfd when the server offers it (one copy less than a plain GetImage), else through
// GetImage. Only 24/32-bit little-endian TrueColor screens with the usual masks are
// supported: their pixels are BGRX, which becomes BGRA with an opaque alpha.
// Threads: used by one thread at a time, the one that uses its connection.
class ScreenGrabber {
public:
    // Throws std::runtime_error on an unsupported pixel layout or a size beyond 1..65535.
    // allowShm false forces GetImage (for comparison and for tests of that path).
    ScreenGrabber(Connection& connection, uint32_t width, uint32_t height, bool allowShm = true);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    size_t frameSize() const { return size_t(m_width) * m_height * 4; }
    bool usesShm() const { return m_shmSeg != 0; }

    // Captures the rectangle at (x, y) of the grabber's size and returns its pixels (BGRX,
    // rows of width * 4 bytes, alpha not set), valid until the next call; nullptr when the
    // server refused (the rectangle no longer lies inside the screen, the server is gone).
    const uint8_t* grabRaw(int32_t x, int32_t y);

    // grabRaw, then copies the pixels into dst as BGRA with alpha 0xFF. dst must hold
    // frameSize() bytes; a smaller dst is refused (false) and left untouched.
    bool grab(int32_t x, int32_t y, uint8_t* dst, size_t dstSize);

private:
    bool attachShm();
    void detachShm();

    Connection& m_connection;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_shmSeg = 0;
    uint8_t* m_shmData = nullptr;
    size_t m_shmSize = 0;
    // The last GetImage reply when SHM is not available; owns the returned pixels.
    std::unique_ptr<void, void (*)(void*)> m_plainReply;
};

// Reports changes of what the X screen shows: the DAMAGE extension on the root window and
// everything drawn on it. A burst of drawing gives one call; the next call needs a change
// made after the previous call began. An exception from `onChange` is dropped, so one bad
// call does not end the watching; the caller logs its own failures.
// Threads: its own thread ("x11-damage") owns a connection of its own and runs `onChange`;
// the owner's thread makes and destroys it, and the destructor waits for a call in progress.
class ChangeWatcher {
public:
    // Throws std::runtime_error when the display cannot be opened or lacks DAMAGE.
    explicit ChangeWatcher(std::function<void()> onChange, const char* displayName = nullptr);
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    // False once the connection broke (the server went away); nothing is reported after that.
    bool healthy() const;

private:
    void run();
    // Takes every queued event; true when one of them reported damage.
    bool drainEvents();
    // Empties the damaged area, which re-arms the report, and waits until the server did it.
    bool emptyDamage();

    std::function<void()> m_onChange;
    Connection m_connection;
    uint8_t m_notifyEvent = 0;
    uint32_t m_damage = 0;
    int m_wakeFd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_healthy{true};
    std::thread m_thread;
};

} // namespace platform::x11
