#pragma once
#include <cstddef>

// Sink for the content of one message part. The base writes to standard output.
class CMimeParserOutput {
public:
    virtual ~CMimeParserOutput() = default;
    virtual void Write(const char* data, size_t length);
    virtual bool IsReady() const { return true; }
    // The two settings the engine hands over: whether content is text, and its transfer encoding.
    virtual void SetText(bool text) { m_text = text; }
    virtual void SetEncoding(int encoding) { m_encoding = encoding; }

protected:
    bool m_text = false;
    int m_encoding = 0;
};
