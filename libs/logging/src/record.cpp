#include "plog/Record.h"

#include <cctype>
#include <string>
#include <string_view>

#include "util-ex.h"
#include "platform/thread-id.h"

namespace plog {

namespace util {

namespace {

constexpr std::string_view kGccAnonymous = "{anonymous}::";
constexpr std::string_view kClangAnonymous = "(anonymous namespace)::";
constexpr std::string_view kOperator = "operator";

bool isIdentifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "operator" as a whole word: its symbol ("()", "<<", "->", " bool") may hold brackets
// and spaces that are not the parameter list or the return type.
bool startsOperator(std::string_view text, size_t i)
{
    return text.compare(i, kOperator.size(), kOperator) == 0 && (i == 0 || !isIdentifierChar(text[i - 1]))
           && (i + kOperator.size() == text.size() || !isIdentifierChar(text[i + kOperator.size()]));
}

void eraseAll(std::string& text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

} // namespace

std::string processFuncName(const char* prettyFunction)
{
    if (!prettyFunction)
        return std::string();
    // Anonymous namespaces say nothing in a log line, and the two compilers spell them
    // differently; clang's form would also read as a parameter list.
    std::string pretty(prettyFunction);
    eraseAll(pretty, kGccAnonymous);
    eraseAll(pretty, kClangAnonymous);
    const std::string_view text(pretty);

    // The parameter list starts at the first '(' outside template brackets, or at the
    // first '(' after an operator's symbol.
    size_t open = std::string_view::npos;
    size_t nameEnd = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth == 0 && startsOperator(text, i)) {
            nameEnd = i;
            const size_t symbol = i + kOperator.size();
            open = text.find('(', text.compare(symbol, 2, "()") == 0 ? symbol + 2 : symbol);
            break;
        }
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            open = nameEnd = i;
            break;
        }
    }
    if (open == std::string_view::npos)
        return std::string(text);

    // The name starts after the last space outside template brackets before it
    // (the return type and specifiers end there).
    size_t begin = 0;
    depth = 0;
    for (size_t i = nameEnd; i-- > 0;) {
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
    while (!name.empty() && (name.front() == '*' || name.front() == '&'))
        name.erase(0, 1);
    return name;
}

} // namespace util

Record::Record(Severity severity, const char* func, size_t line, const char* file, const void* object,
               int instanceId)
    : m_severity(severity)
    , m_tid(static_cast<unsigned int>(platform::currentThreadId()))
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
    m_messageStr = m_message.str() + m_tail;
    return m_messageStr.c_str();
}

const char* Record::getFunc() const
{
    if (m_funcStr.empty())
        m_funcStr = util::processFuncName(m_func);
    return m_funcStr.c_str();
}

} // namespace plog
