#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <QByteArray>
#include <QString>

#include "plog/Severity.h"

namespace plog {

namespace util {
// "void ns::Class::method(int) const" -> "ns::Class::method"
std::string processFuncName(const char* prettyFunction);
} // namespace util

// One log line before formatting. Besides plog's own fields it carries three elapsed
// times in milliseconds, filled by the constructor from UtilEx's clock state.
class Record {
public:
    Record(Severity severity, const char* func, size_t line, const char* file, const void* object,
           int instanceId);
    virtual ~Record() = default;

    Record& ref() { return *this; }

    template <typename T>
    Record& operator<<(const T& value)
    {
        m_message << value;
        return *this;
    }
    Record& operator<<(const char* text)
    {
        m_message << (text ? text : "(null)");
        return *this;
    }
    Record& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    Record& operator<<(const QString& text)
    {
        m_message << text.toStdString();
        return *this;
    }
    Record& operator<<(const QByteArray& bytes)
    {
        m_message << std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()));
        return *this;
    }
    Record& operator<<(std::ostream& (*manip)(std::ostream&))
    {
        m_message << manip;
        return *this;
    }
    // Text that ends the message after whatever is streamed in (a throttle's note of the
    // lines it left out).
    Record& withTail(std::string tail)
    {
        m_tail = std::move(tail);
        return *this;
    }

    virtual Severity getSeverity() const { return m_severity; }
    virtual unsigned int getTid() const { return m_tid; }
    virtual const void* getObject() const { return m_object; }
    virtual size_t getLine() const { return m_line; }
    virtual const char* getMessage() const;
    virtual const char* getFunc() const;
    virtual const char* getFile() const { return m_file; }
    virtual int getInstanceId() const { return m_instanceId; }

    uint64_t getTimeSinceStart() const { return m_timeSinceStart; }
    uint64_t getTimeSinceLast() const { return m_timeSinceLast; }
    uint64_t getTimeInScope() const { return m_timeInScope; }

    // For formatter tests: a record with chosen timings.
    void setTimings(uint64_t sinceStart, uint64_t sinceLast, uint64_t inScope)
    {
        m_timeSinceStart = sinceStart;
        m_timeSinceLast = sinceLast;
        m_timeInScope = inScope;
    }

private:
    Severity m_severity;
    unsigned int m_tid;
    const void* m_object;
    size_t m_line;
    std::ostringstream m_message;
    std::string m_tail;
    const char* m_func;
    const char* m_file;
    int m_instanceId;
    mutable std::string m_funcStr;
    mutable std::string m_messageStr;

    uint64_t m_timeSinceStart = 0;
    uint64_t m_timeSinceLast = 0;
    uint64_t m_timeInScope = 0;
};

} // namespace plog
