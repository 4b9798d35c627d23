#pragma once

#include <cstddef>
#include <vector>

// Sizes a buffer that holds frames of the current format. One that already holds that
// many bytes is kept, so every frame of a format (and every run of it) lands in the same
// memory; another size gets a buffer of exactly that size, the old one freed whole rather
// than copied into the new or kept at its larger capacity. Large blocks go back to the
// system when freed (platform::returnLargeBlocksWhenFreed), which is cheap once per format
// and costly once per frame: call this when the format changes, the copy then only fills.
template <typename Byte>
void fitFrameBuffer(std::vector<Byte>& buffer, std::size_t size)
{
    if (buffer.capacity() == size) {
        buffer.resize(size);
        return;
    }
    std::vector<Byte>(size).swap(buffer);
}
