/*
 * A fixed block of bytes with read and write positions that wrap at the capacity; the stored count
 * m_used tells a full ring from an empty one when the two positions are equal.
 */
#include "circular-buffer.h"

#include <algorithm>
#include <cstring>

CircularBuffer::CircularBuffer(uint32_t capacity)
    : m_capacity(capacity), m_data(std::make_unique<uint8_t[]>(capacity))
{
}

uint32_t CircularBuffer::write(const void* source, uint32_t length)
{
    const uint32_t n = std::min(length, m_capacity - m_used);
    if (n == 0)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(source);
    // Copies in at most two pieces: with capacity 8, write position 6 and 5 bytes, 2 go to the end
    // and 3 to the start, leaving the position at 3.
    const uint32_t first = std::min(n, m_capacity - m_writePos);
    std::memcpy(m_data.get() + m_writePos, bytes, first);
    std::memcpy(m_data.get(), bytes + first, n - first);
    m_writePos = (m_writePos + n) % m_capacity;
    m_used += n;
    return n;
}

uint32_t CircularBuffer::read(void* destination, uint32_t length)
{
    const uint32_t n = std::min(length, m_used);
    if (n == 0)
        return 0;
    auto* bytes = static_cast<uint8_t*>(destination);
    const uint32_t first = std::min(n, m_capacity - m_readPos);
    std::memcpy(bytes, m_data.get() + m_readPos, first);
    std::memcpy(bytes + first, m_data.get(), n - first);
    m_readPos = (m_readPos + n) % m_capacity;
    m_used -= n;
    return n;
}

void CircularBuffer::clear()
{
    m_readPos = 0;
    m_writePos = 0;
    m_used = 0;
}
