/*
 * Test helpers that change the X server's state by running xsetroot and xrandr through the shell,
 * plus the pure pattern arithmetic that lets a captured frame be checked pixel by pixel.
 * setRootPattern writes the pattern as an XBM bitmap file and tiles the root with it, while
 * patternPixel and patternMismatch compute what any root position must show. setMode and
 * addMonitor build xrandr command lines from their arguments. Each command's output is discarded,
 * and any failure is logged to stderr.
 */
#include "x11-test-support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace x11test {

int run(const std::string& command)
{
    // The status is the raw value from std::system, not just the exit code, so any non-zero value
    // counts as failure.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
    return status;
}

bool patternBit(int x, int y)
{
    // A fixed mix of both coordinates; e.g. (1, 1) gives 3 + 5 + 1 = 9, and 9 % 7 = 2 < 3, so the
    // bit is set.
    return (x * 3 + y * 5 + (x * y) % 4) % 7 < 3;
}

uint32_t patternPixel(int x, int y)
{
    // The double modulo folds negative positions into the tile as well: x = -1 gives ((-1 % 13) +
    // 13) % 13 = 12.
    const bool set = patternBit(((x % kPatternWidth) + kPatternWidth) % kPatternWidth,
                                ((y % kPatternHeight) + kPatternHeight) % kPatternHeight);
    // In memory B, G, R, A; read as a little-endian word that is 0xAARRGGBB.
    return set ? 0xFFFF0000u : 0xFF0000FFu;
}

std::string patternMismatch(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height, int ox, int oy)
{
    // Checked first, so the reads below stay inside the frame.
    if (frame.size() < size_t(width) * height * 4)
        return "frame of " + std::to_string(frame.size()) + " bytes is too small";
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t px;
            std::memcpy(&px, frame.data() + (size_t(y) * width + x) * 4, 4);
            const uint32_t expected = patternPixel(ox + int(x), oy + int(y));
            if (px != expected) {
                char text[96];
                // Reports only the first differing pixel, in frame coordinates, with both values
                // as 0xAARRGGBB words.
                std::snprintf(text, sizeof text, "pixel %u,%u is %08x, expected %08x", x, y, px, expected);
                return text;
            }
        }
    }
    return std::string();
}

bool setRootPattern()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The file goes under XDG_RUNTIME_DIR when that is set, else under /tmp, and is overwritten on
    // each call.
    const std::string path = std::string(runtime ? runtime : "/tmp") + "/velmor-pattern.xbm";
    std::ostringstream xbm;
    xbm << "#define p_width " << kPatternWidth << "\n#define p_height " << kPatternHeight
        << "\nstatic unsigned char p_bits[] = {\n";
    // XBM rows are padded to whole bytes: 13 columns take 2 bytes, and the 3 spare bits stay 0.
    const int bytesPerRow = (kPatternWidth + 7) / 8;
    for (int y = 0; y < kPatternHeight; ++y) {
        for (int b = 0; b < bytesPerRow; ++b) {
            unsigned value = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int x = b * 8 + bit;
                // In XBM the leftmost pixel of each byte is its least significant bit.
                if (x < kPatternWidth && patternBit(x, y))
                    value |= 1u << bit;
            }
            char text[8];
            std::snprintf(text, sizeof text, "0x%02x,", value);
            xbm << text;
        }
        xbm << "\n";
    }
    xbm << "};\n";
    std::ofstream(path) << xbm.str();
    // xsetroot paints set bits in the red foreground and clear bits in the blue background,
    // matching patternPixel.
    return run("xsetroot -bitmap " + path + " -fg '#ff0000' -bg '#0000ff'") == 0;
}

bool setRootSolid(uint32_t rgb)
{
    char color[16];
    // Masked to 24 bits, so 0x102030 becomes "#102030".
    std::snprintf(color, sizeof color, "#%06x", rgb & 0xFFFFFFu);
    return run(std::string("xsetroot -solid '") + color + "'") == 0;
}

bool setMode(int width, int height)
{
    // Remembers the modes created in this process, so newmode and addmode run once per size; their
    // status is ignored, and only the final switch decides the result.
    static std::set<std::string> created;
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    if (!created.count(name)) {
        // Xvfb ignores timings; the mode only needs its size.
        run("xrandr --newmode " + name + " 0 " + std::to_string(width) + " 0 0 0 " + std::to_string(height) +
            " 0 0 0");
        run("xrandr --addmode screen " + name);
        created.insert(name);
    }
    return run("xrandr --output screen --mode " + name) == 0;
}

bool addMonitor(const std::string& name, int x, int y, int width, int height, bool primary)
{
    std::ostringstream geometry;
    // The geometry is width/mm x height/mm + x + y, with millimetres set to a quarter of the
    // pixels; e.g. 640 x 480 at (0, 0) gives 640/160x480/120+0+0.
    geometry << width << "/" << width / 4 << "x" << height << "/" << height / 4 << "+" << x << "+" << y;
    // A leading '*' on the name marks the monitor primary; "none" adds it with no outputs.
    return run("xrandr --setmonitor " + std::string(primary ? "'*" : "'") + name + "' " + geometry.str() +
               " none") == 0;
}

bool removeMonitor(const std::string& name)
{
    return run("xrandr --delmonitor '" + name + "'") == 0;
}

} // namespace x11test
