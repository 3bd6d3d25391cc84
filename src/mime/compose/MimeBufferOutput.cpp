#include "mime/compose/MimeBufferOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
// a + b, or std::bad_alloc when the sum does not fit in size_t.
size_t CheckedSum(size_t a, size_t b) {
    if (a > static_cast<size_t>(-1) - b) throw std::bad_alloc();
    return a + b;
}
}  // namespace

CMimeBufferOutput::CMimeBufferOutput(size_t initialCapacity)
    : m_buffer(new char[CheckedSum(initialCapacity, 1)]), m_capacity(initialCapacity) {
    m_buffer[0] = '\0';
}

void CMimeBufferOutput::Append(const char* data, size_t length) {
    if (CheckedSum(m_length, length) > m_capacity) {
        size_t capacity = CheckedSum(
            CheckedSum(m_capacity, m_capacity / 10 * 3 + m_capacity % 10 * 3 / 10), length);
        std::unique_ptr<char[]> grown(new char[CheckedSum(capacity, 1)]);
        memcpy(grown.get(), m_buffer.get(), m_length);
        m_buffer = std::move(grown);
        m_capacity = capacity;
    }
    memcpy(m_buffer.get() + m_length, data, length);
    m_length += length;
    m_buffer[m_length] = '\0';
}

void CMimeBufferOutput::Write(const char* text) { Append(text, strlen(text)); }

void CMimeBufferOutput::Printf(const char* format, ...) {
    const size_t formatLength = strlen(format);
    size_t size = CheckedSum(formatLength + formatLength / 2, 16);
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int needed = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0) {  // a conversion the C library refuses: nothing is appended
        va_end(args);
        return;
    }
    // The temporary buffer grows by its own rule until the formatted text and its NUL fit.
    while (size <= static_cast<size_t>(needed)) size = CheckedSum(size + size / 2, 16);
    std::unique_ptr<char[]> temporary(new char[size]);
    vsnprintf(temporary.get(), size, format, args);
    va_end(args);
    Append(temporary.get(), static_cast<size_t>(needed));
}
