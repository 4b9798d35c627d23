/*
 * Builds log records. The constructor stamps the kernel thread id and the three timing fields
 * once. getMessage snapshots the streamed text, and getFunc trims the compiler's pretty function
 * name to a qualified name on first use, then caches it.
 */
#include "plog/Record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "UtilEx.h"

namespace plog {

namespace util {

std::string processFuncName(const char* prettyFunction)
{
    if (!prettyFunction)
        return std::string();
    const std::string_view text(prettyFunction);

    // The parameter list starts at the first '(' outside template brackets.
    size_t open = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    // With no '(' outside template brackets the text is returned whole.
    if (open == std::string_view::npos)
        return std::string(text);

    // The name starts after the last space outside template brackets before it
    // (the return type and specifiers end there).
    size_t begin = 0;
    depth = 0;
    // Example: for "int ns::A<int, char>::f(int)", the space inside <int, char> is skipped at
    // depth 1, and the space after "int" sets begin, giving "ns::A<int, char>::f".
    for (size_t i = open; i-- > 0;) {
        const char c = text[i];
        if (c == '>')
            ++depth;
        else if (c == '<' && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0) {
            begin = i + 1;
            break;
        }
    }
    std::string name(text.substr(begin, open - begin));
    // Pointer or reference marks glued to the name are stripped, as "char *f()" first yields "*f".
    while (!name.empty() && (name.front() == '*' || name.front() == '&'))
        name.erase(0, 1);
    return name;
}

} // namespace util

Record::Record(Severity severity, const char* func, size_t line, const char* file, const void* object,
               int instanceId)
    : m_severity(severity)
    , m_tid(static_cast<unsigned int>(::syscall(SYS_gettid)))
    , m_object(object)
    , m_line(line)
    , m_func(func)
    , m_file(file)
    , m_instanceId(instanceId)
{
    UtilEx::getTimings(m_timeSinceStart, m_timeSinceLast, m_timeInScope);
}

const char* Record::getMessage() const
{
    // Rebuilt on every call, so text streamed after an earlier call still shows up.
    m_messageStr = m_message.str();
    return m_messageStr.c_str();
}

const char* Record::getFunc() const
{
    if (m_funcStr.empty())
        m_funcStr = util::processFuncName(m_func);
    return m_funcStr.c_str();
}

} // namespace plog
