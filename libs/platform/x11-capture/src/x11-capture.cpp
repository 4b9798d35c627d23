/*
 * Talks to the X server over xcb for three jobs: listing the monitors of the root window, copying
 * rectangles of it as pixels, and noticing when anything drawn on it changes. Connection opens the
 * display, finds the root window of the screen the display name selects and checks once for RandR
 * 1.5; monitors then asks RandR for the list, clips each monitor to the root window and sorts the
 * result. ScreenGrabber borrows a Connection, rejects screens whose pixels are not BGRX, and reads
 * each frame either into a memfd segment shared with the server or out of a GetImage reply it
 * keeps until the next grab. ChangeWatcher opens a Connection of its own, creates a DAMAGE object
 * on the root window and runs a thread that calls onChange once per burst of drawing, re-arming
 * the report before each call.
 */
#include "platform/x11-capture.h"

#include "platform/process-self.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace platform::x11 {

namespace {

// Owns a reply that xcb allocated with malloc and releases it with std::free.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* raw)
{
    return Reply<T>(raw, &std::free);
}

// Reply functions hand out an error object that the caller must free.
struct ErrorSink {
    xcb_generic_error_t* error = nullptr;
    ~ErrorSink() { std::free(error); }
    // Overloads unary & so that &error fits the xcb_generic_error_t** parameter of the reply
    // functions; the destructor then frees whatever they stored.
    xcb_generic_error_t** operator&() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

// Walks the setup's screens up to screenNumber; nullptr when the list is shorter.
xcb_screen_t* screenOf(xcb_connection_t* conn, int screenNumber)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
        if (i == screenNumber)
            return it.data;
    }
    return nullptr;
}

bool hasExtension(xcb_connection_t* conn, xcb_extension_t* extension)
{
    // xcb caches this data per connection; present is false when the server lacks the extension.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, extension);
    return data && data->present;
}

// BGRX with the bytes in memory order B, G, R, X is the one layout the frame consumers
// read; anything else would need a conversion that no server we run on needs.
bool isBgrxScreen(xcb_connection_t* conn, const xcb_screen_t* screen)
{
    // Requires LSB-first image bytes, a 24- or 32-bit root depth stored in 32 bits per pixel, and
    // a root visual with the usual red, green and blue masks, so each pixel lies in memory as B,
    // G, R, X.
    const xcb_setup_t* setup = xcb_get_setup(conn);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    if (screen->root_depth != 24 && screen->root_depth != 32)
        return false;
    bool has32 = false;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        // The last pixmap format listing the root depth decides; a depth absent from the list
        // leaves has32 false.
        if (f.data->depth == screen->root_depth)
            has32 = f.data->bits_per_pixel == 32;
    }
    if (!has32)
        return false;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            // Only the root visual's masks count; when it is found in no allowed depth the screen
            // is rejected.
            if (v.data->visual_id == screen->root_visual) {
                return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0x00FF00 &&
                       v.data->blue_mask == 0x0000FF;
            }
        }
    }
    return false;
}

} // namespace

bool MonitorInfo::operator==(const MonitorInfo& other) const
{
    return name == other.name && primary == other.primary && x == other.x && y == other.y &&
           width == other.width && height == other.height && widthMm == other.widthMm &&
           heightMm == other.heightMm;
}

void sortMonitors(std::vector<MonitorInfo>& monitors)
{
    // Tuple comparison: !primary puts the primary monitor first (false sorts before true), then
    // rows top to bottom, left to right, then by name; cref compares the names without copying,
    // and the stable sort keeps equal entries in their order.
    std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
        return std::make_tuple(!a.primary, a.y, a.x, std::cref(a.name)) <
               std::make_tuple(!b.primary, b.y, b.x, std::cref(b.name));
    });
}

void Connection::Disconnect::operator()(xcb_connection_t* c) const
{
    xcb_disconnect(c);
}

Connection::Connection(const char* displayName)
{
    // xcb_connect fills this with the screen part of the display name, e.g. 1 for ":0.1".
    int screenNumber = 0;
    m_conn.reset(xcb_connect(displayName, &screenNumber));
    // xcb_connect reports failure through the connection's error state rather than only through
    // nullptr, so both are checked; a throw still disconnects, since m_conn is an already
    // constructed member.
    if (!m_conn || xcb_connection_has_error(m_conn.get()))
        throw std::runtime_error("Can't open the X display");
    const xcb_screen_t* screen = screenOf(m_conn.get(), screenNumber);
    if (!screen)
        throw std::runtime_error("The X display has no such screen");
    m_root = screen->root;

    if (hasExtension(m_conn.get(), &xcb_randr_id)) {
        ErrorSink error;
        // Asks for 1.5; the server answers with the version it supports, and no answer or anything
        // below 1.5 leaves m_hasRandr15 false.
        auto version = reply(xcb_randr_query_version_reply(
            m_conn.get(), xcb_randr_query_version(m_conn.get(), 1, 5), &error));
        m_hasRandr15 = version && (version->major_version > 1 ||
                                   (version->major_version == 1 && version->minor_version >= 5));
    }
}

Connection::~Connection() = default;

bool Connection::hasError() const
{
    return xcb_connection_has_error(m_conn.get()) != 0;
}

std::string Connection::atomName(uint32_t atom)
{
    // Names are cached per atom; a failed lookup returns an empty name and is not cached, so it is
    // asked again next time.
    if (auto it = m_atomNames.find(atom); it != m_atomNames.end())
        return it->second;
    ErrorSink error;
    auto name = reply(xcb_get_atom_name_reply(m_conn.get(), xcb_get_atom_name(m_conn.get(), atom), &error));
    if (!name)
        return std::string();
    std::string text(xcb_get_atom_name_name(name.get()), size_t(xcb_get_atom_name_name_length(name.get())));
    m_atomNames.emplace(atom, text);
    return text;
}

std::vector<MonitorInfo> Connection::monitors()
{
    std::vector<MonitorInfo> result;
    if (hasError())
        return result;
    xcb_connection_t* conn = m_conn.get();

    // Without RandR 1.5 the whole root window is one primary monitor at (0, 0) with no physical
    // size.
    if (!m_hasRandr15) {
        ErrorSink error;
        auto geometry = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, m_root), &error));
        if (geometry && geometry->width > 0 && geometry->height > 0) {
            MonitorInfo root;
            root.name = "root";
            root.primary = true;
            root.width = geometry->width;
            root.height = geometry->height;
            result.push_back(root);
        }
        return result;
    }

    ErrorSink error;
    auto root = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, m_root), &error));
    // The last argument asks for the active monitors only.
    auto list = reply(xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, m_root, 1), &error));
    if (!root || !list)
        return result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        // Only the part inside the root window can be captured: a monitor set up to reach
        // beyond it is cut to what exists, one wholly outside is left out.
        const int32_t left = std::max<int32_t>(m->x, 0);
        const int32_t top = std::max<int32_t>(m->y, 0);
        // Added in 32 bits, so a 16-bit position plus width cannot wrap; e.g. a 1920-wide monitor
        // at x = 2560 on a 3840-wide root gives left 2560, right min(4480, 3840) = 3840, width
        // 1280.
        const int32_t right = std::min<int32_t>(int32_t(m->x) + m->width, root->width);
        const int32_t bottom = std::min<int32_t>(int32_t(m->y) + m->height, root->height);
        if (right <= left || bottom <= top)
            continue;
        MonitorInfo info;
        info.name = atomName(m->name);
        info.primary = m->primary != 0;
        info.x = left;
        info.y = top;
        info.width = uint32_t(right - left);
        info.height = uint32_t(bottom - top);
        // The physical size is copied as reported, not scaled down to the clipped part.
        info.widthMm = m->width_in_millimeters;
        info.heightMm = m->height_in_millimeters;
        result.push_back(std::move(info));
    }
    sortMonitors(result);
    return result;
}

ScreenGrabber::ScreenGrabber(Connection& connection, uint32_t width, uint32_t height, bool allowShm)
    : m_connection(connection), m_width(width), m_height(height), m_plainReply(nullptr, &std::free)
{
    // The X request fields for width and height are 16 bits wide, hence the 65535 limit.
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        throw std::runtime_error("Capture size out of range");
    xcb_connection_t* conn = connection.handle();
    if (connection.hasError())
        throw std::runtime_error("The X connection is broken");
    const xcb_screen_t* screen = nullptr;
    // Finds the screen by the root window the Connection chose, so the pixel check applies to the
    // screen actually captured.
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem > 0;
         xcb_screen_next(&it)) {
        if (it.data->root == connection.rootWindow())
            screen = it.data;
    }
    if (!screen || !isBgrxScreen(conn, screen))
        throw std::runtime_error("Unsupported X screen pixel format");
    // A failed attach is not an error: m_shmSeg stays 0 and every grab uses GetImage.
    if (allowShm)
        attachShm();
}

ScreenGrabber::~ScreenGrabber()
{
    detachShm();
}

bool ScreenGrabber::attachShm()
{
    xcb_connection_t* conn = m_connection.handle();
    if (!hasExtension(conn, &xcb_shm_id))
        return false;
    {
        ErrorSink error;
        auto version = reply(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), &error));
        // Passing a descriptor needs version 1.2.
        if (!version || version->major_version < 1 ||
            (version->major_version == 1 && version->minor_version < 2))
            return false;
    }
    // One whole frame of width * height * 4 bytes, e.g. 1920 x 1080 gives 8294400 bytes.
    const size_t size = frameSize();
    const int fd = ::memfd_create("velmor-capture", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn);
    // xcb closes the descriptor once the request is sent; our mapping stays valid.
    ErrorSink error;
    // A checked request, so a refusal arrives here instead of as a later event; on failure only
    // the mapping is undone, because the descriptor was already handed to xcb.
    error.error = xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, seg, fd, 0));
    if (error || xcb_connection_has_error(conn)) {
        ::munmap(data, size);
        return false;
    }
    m_shmSeg = seg;
    m_shmData = static_cast<uint8_t*>(data);
    m_shmSize = size;
    return true;
}

void ScreenGrabber::detachShm()
{
    // Nothing to undo when the attach failed or was never tried.
    if (m_shmSeg == 0)
        return;
    xcb_connection_t* conn = m_connection.handle();
    // The detach is sent only over a live connection and flushed so it leaves xcb's buffer now;
    // the local mapping is unmapped either way.
    if (!m_connection.hasError()) {
        xcb_shm_detach(conn, m_shmSeg);
        xcb_flush(conn);
    }
    ::munmap(m_shmData, m_shmSize);
    m_shmSeg = 0;
    m_shmData = nullptr;
    m_shmSize = 0;
}

const uint8_t* ScreenGrabber::grabRaw(int32_t x, int32_t y)
{
    xcb_connection_t* conn = m_connection.handle();
    // Request coordinates are signed 16-bit, so a position outside that range is refused instead
    // of wrapping.
    if (m_connection.hasError() || x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX)
        return nullptr;
    ErrorSink error;
    if (m_shmSeg != 0) {
        // The server writes the pixels straight into the shared segment at offset 0; the plane
        // mask ~0 takes every plane.
        auto image = reply(xcb_shm_get_image_reply(
            conn,
            xcb_shm_get_image(conn, m_connection.rootWindow(), int16_t(x), int16_t(y), uint16_t(m_width),
                              uint16_t(m_height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shmSeg, 0),
            &error));
        if (!image || error || image->size < m_shmSize)
            return nullptr;
        // The same buffer every call, so its pixels change with the next grab.
        return m_shmData;
    }
    // Replacing the held reply frees the previous one, which is why an earlier pointer stops being
    // valid.
    m_plainReply.reset(xcb_get_image_reply(conn,
                                           xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_connection.rootWindow(),
                                                         int16_t(x), int16_t(y), uint16_t(m_width),
                                                         uint16_t(m_height), ~0u),
                                           &error));
    auto* image = static_cast<xcb_get_image_reply_t*>(m_plainReply.get());
    // A reply with less data than one whole frame is refused rather than handed out.
    if (!image || error || size_t(xcb_get_image_data_length(image)) < frameSize())
        return nullptr;
    return xcb_get_image_data(image);
}

bool ScreenGrabber::grab(int32_t x, int32_t y, uint8_t* dst, size_t dstSize)
{
    // Checked before any request, so a short dst costs no round trip and is left untouched.
    if (!dst || dstSize < frameSize())
        return false;
    const uint8_t* src = grabRaw(x, y);
    if (!src)
        return false;
    copyWithOpaqueAlpha(dst, src, frameSize());
    return true;
}

void copyWithOpaqueAlpha(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    // Two little-endian pixels per word: the alpha bytes are the top byte of each half.
    constexpr uint64_t alpha = 0xFF000000FF000000ull;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t pair;
        // memcpy in and out keeps unaligned src and dst legal; e.g. the pixels B, G, R, X = 10,
        // 20, 30, 00 and 40, 50, 60, 00 read as 0x0060504000302010 and become 0xFF605040FF302010.
        std::memcpy(&pair, src + i, 8);
        pair |= alpha;
        std::memcpy(dst + i, &pair, 8);
    }
    // At most one 4-byte pixel is left after the 8-byte loop, then at most three stray bytes.
    for (; i + 4 <= bytes; i += 4) {
        uint32_t px;
        std::memcpy(&px, src + i, 4);
        px |= 0xFF000000u;
        std::memcpy(dst + i, &px, 4);
    }
    if (i < bytes)
        std::memcpy(dst + i, src + i, bytes - i);
}

ChangeWatcher::ChangeWatcher(std::function<void()> onChange, const char* displayName)
    : m_onChange(std::move(onChange)), m_connection(displayName)
{
    xcb_connection_t* conn = m_connection.handle();
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn, &xcb_damage_id);
    if (!damage || !damage->present)
        throw std::runtime_error("The X display has no DAMAGE extension");
    ErrorSink error;
    // DAMAGE expects its version to be negotiated before its other requests; without an answer the
    // watcher cannot start.
    auto version = reply(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), &error));
    if (!version)
        throw std::runtime_error("The X display's DAMAGE extension did not answer");
    // An extension's event codes start at its first_event, so the notify code is that base plus
    // XCB_DAMAGE_NOTIFY; drainEvents compares against it.
    m_notifyEvent = uint8_t(damage->first_event + XCB_DAMAGE_NOTIFY);

    // NonEmpty sends one event when the damaged area stops being empty and then nothing,
    // however much is drawn, until the area is subtracted: a burst costs one wake-up.
    m_damage = xcb_generate_id(conn);
    // Checked, so a refusal is caught here; reply() frees the returned error.
    if (reply(xcb_request_check(conn, xcb_damage_create_checked(conn, m_damage, m_connection.rootWindow(),
                                                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))))
        throw std::runtime_error("The X display refused to watch the screen for changes");
    // The server reports the whole window as damaged at once; that is no change of the screen.
    // Its event is queued by now. Dropping events after the area was emptied could drop the
    // report of a real change, so the order matters.
    drainEvents();
    if (!emptyDamage())
        throw std::runtime_error("The X display refused to watch the screen for changes");

    // Written only by the destructor, to wake the thread out of poll.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last, once every member the thread reads has its value.
    m_thread = std::thread([this] { run(); });
}

ChangeWatcher::~ChangeWatcher()
{
    // The flag is set before the wake-up write, so the thread sees it once poll returns; join then
    // also waits out an onChange in progress.
    m_stopping = true;
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_wakeFd);
    // The damage object goes with the connection.
}

bool ChangeWatcher::healthy() const
{
    return m_healthy;
}

bool ChangeWatcher::drainEvents()
{
    bool damaged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.handle())) {
        // Bit 0x80 marks an event sent by another client; it is masked off, so such an event with
        // the notify code counts as damage too.
        if ((event->response_type & 0x7F) == m_notifyEvent)
            damaged = true;
        std::free(event);
    }
    return damaged;
}

bool ChangeWatcher::emptyDamage()
{
    xcb_connection_t* conn = m_connection.handle();
    // A checked subtract of the whole area waits for the server, so once it returns true the area
    // is empty and the next drawing sends a fresh notify event.
    return !reply(xcb_request_check(conn, xcb_damage_subtract_checked(conn, m_damage, XCB_NONE, XCB_NONE))) &&
           !m_connection.hasError();
}

void ChangeWatcher::run()
{
    platform::setCurrentThreadName("x11-damage");
    xcb_connection_t* conn = m_connection.handle();
    while (!m_stopping) {
        // Events may already sit in xcb's queue, where poll on the socket cannot see them, so the
        // queue is drained before every wait.
        const bool damaged = drainEvents();
        if (m_connection.hasError())
            break;
        if (damaged) {
            // Emptied before the call, so whatever is drawn once the call began is reported again.
            if (!emptyDamage())
                break;
            try {
                m_onChange();
            } catch (...) {
                // The caller's failure is the caller's to report; the screen is still watched.
            }
            // The round trip may have queued events that poll() would not see.
            continue;
        }
        // Sleeps without a time-out until the X socket has data or the destructor writes the
        // eventfd.
        pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // An interrupted poll just loops again; any other failure ends the thread.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
    }
    // Leaving without a stop request means a broken connection or a failed poll or subtract, which
    // healthy() then reports.
    if (!m_stopping)
        m_healthy = false;
}

} // namespace platform::x11
