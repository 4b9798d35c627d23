#pragma once

#include <cstdint>
#include <memory>

// A fixed-capacity byte ring. Writes beyond the free room are cut short, never grown.
// Threads: none of its own and no lock; every user holds the encoder's data mutex.
class CircularBuffer {
public:
    explicit CircularBuffer(uint32_t capacity);

    // Both return the number of bytes actually stored or removed.
    uint32_t write(const void* source, uint32_t length);
    uint32_t read(void* destination, uint32_t length);

    uint32_t size() const { return m_used; }
    uint32_t capacity() const { return m_capacity; }
    void clear();

private:
    uint32_t m_readPos = 0;
    uint32_t m_writePos = 0;
    uint32_t m_used = 0;
    uint32_t m_capacity;
    std::unique_ptr<uint8_t[]> m_data;
};
