#pragma once
#include <cstddef>
#include <memory>

#include "mime/compose/MimeOutput.h"

// Keeps the message in memory, always NUL-terminated after the bytes used. An append that
// does not fit grows the capacity to capacity + capacity * 3 / 10 + n, so that a message
// written in many small pieces is copied only a few times.
class CMimeBufferOutput : public CMimeOutput {
public:
    explicit CMimeBufferOutput(size_t initialCapacity);
    CMimeBufferOutput(const CMimeBufferOutput&) = delete;
    CMimeBufferOutput& operator=(const CMimeBufferOutput&) = delete;

    void Write(const char* text) override;
    void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    // Appends length bytes (which hold no NUL) by the same growth rule.
    void Append(const char* data, size_t length);

    const char* Data() const { return m_buffer.get(); }
    size_t Length() const { return m_length; }
    size_t Capacity() const { return m_capacity; }

private:
    std::unique_ptr<char[]> m_buffer;
    size_t m_length = 0;
    size_t m_capacity = 0;
};
