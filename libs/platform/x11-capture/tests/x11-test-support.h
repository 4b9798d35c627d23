#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Drives the private Xvfb of a test through the X command-line tools.
namespace x11test {

// Runs a shell command; returns its exit status (0 on success).
int run(const std::string& command);

// The root is tiled with a 13 x 7 two-colour pattern (red where set, blue elsewhere),
// irregular enough that a wrong stride, row order or offset shows in any rectangle.
constexpr int kPatternWidth = 13;
constexpr int kPatternHeight = 7;
bool patternBit(int x, int y);
// Tiles the root with the pattern; true when xsetroot succeeded.
bool setRootPattern();
// BGRA bytes that the pattern shows at root position (x, y), alpha opaque.
uint32_t patternPixel(int x, int y);

// Compares a BGRA frame of width x height with the pattern as seen from root position
// (ox, oy); returns an empty text when every pixel matches, else where it first differs.
std::string patternMismatch(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height, int ox = 0,
                            int oy = 0);

// Fills the root with one colour (0xRRGGBB).
bool setRootSolid(uint32_t rgb);

// Switches the Xvfb output to a new mode of this size (created on first use).
bool setMode(int width, int height);
// Adds (or replaces) a RandR monitor without outputs; primary when asked.
bool addMonitor(const std::string& name, int x, int y, int width, int height, bool primary = false);
bool removeMonitor(const std::string& name);

} // namespace x11test
