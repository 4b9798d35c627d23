#include "json-overridden-members.h"

#include <cstdint>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The parser refuses documents nested deeper than this.
constexpr size_t maxParserDepth = 1024;

struct Range {
    size_t begin;
    size_t end;  // one past the last byte
};

struct Frame {
    bool object = false;
    bool expectName = false;  // objects: the next string names a member
    bool inMember = false;    // objects: a member's name was read and no comma came yet
    size_t memberBegin = 0;   // its name's opening quote
    std::u16string name;      // of the member being read
    // Every finished member by name: from its name's opening quote to past the comma
    // that ended it. Only the last member of a name can lack that comma.
    std::unordered_map<std::u16string, Range> members;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendCodePoint(std::u16string& out, uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
        out += char16_t(cp);
    }
}

// A member name as the parser sees it (UTF-16 code units), so that "a", "\u0061" and
// "\a" count as one name, as they do for the parser: it takes an unknown escape as the
// escaped character itself and keeps every \u unit as it is. Text the parser would
// refuse may decode to anything: its object never completes.
std::u16string decodeName(const char* s, size_t n)
{
    std::u16string out;
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < n) {
            const auto e = static_cast<unsigned char>(s[i + 1]);
            i += 2;
            switch (e) {
            case 'b': out += u'\b'; break;
            case 'f': out += u'\f'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'u': {
                uint32_t unit = 0;
                int digits = 0;
                for (; digits < 4 && i < n && hexValue(s[i]) >= 0; ++digits, ++i)
                    unit = unit * 16 + uint32_t(hexValue(s[i]));
                out += char16_t(unit);
                break;
            }
            default: out += char16_t(e); break;
            }
            continue;
        }
        int length = 1;
        uint32_t cp = c;
        if (c >= 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            length = 2;
            cp = c & 0x1F;
        }
        if (i + size_t(length) > n)
            length = 1;
        for (int k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
        appendCodePoint(out, length == 1 ? c : cp);
        i += size_t(length);
    }
    return out;
}

// Disjoint ranges by where they begin.
using Ranges = std::map<size_t, size_t>;

// The text of [begin, end) without the ranges [first, last), which lie inside it.
QByteArray rewritten(const char* data, size_t begin, size_t end, Ranges::const_iterator first,
                     Ranges::const_iterator last)
{
    QByteArray out;
    out.reserve(int(end - begin));
    size_t at = begin;
    for (auto r = first; r != last; ++r) {
        out.append(data + at, int(r->first - at));
        at = r->second;
    }
    out.append(data + at, int(end - at));
    return out;
}

class Rewriter {
public:
    Rewriter(const char* data, size_t size)
        : data(data)
        , size(size)
    {
    }

    std::optional<QByteArray> run()
    {
        if (!walk())
            return std::nullopt;
        if (removed.empty())
            return QByteArray::fromRawData(data, int(size));
        return rewritten(data, 0, size, removed.cbegin(), removed.cend());
    }

private:
    bool walk()
    {
        bool inString = false;
        bool escaped = false;
        bool stringIsName = false;
        size_t stringBegin = 0;
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (inString) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    inString = false;
                    if (stringIsName && !nameRead(stringBegin - 1, decodeName(data + stringBegin, i - stringBegin)))
                        return false;
                }
                continue;
            }
            switch (c) {
            case '"':
                inString = true;
                stringBegin = i + 1;
                stringIsName = !stack.empty() && stack.back().object && stack.back().expectName;
                if (stringIsName)
                    stack.back().expectName = false;
                break;
            case ',':
                if (!stack.empty() && stack.back().object) {
                    Frame& frame = stack.back();
                    if (frame.inMember)
                        frame.members[frame.name] = Range{frame.memberBegin, i + 1};
                    frame.inMember = false;
                    frame.expectName = true;
                }
                break;
            case '{':
            case '[': {
                if (stack.size() >= maxParserDepth)
                    return false;
                Frame frame;
                frame.object = c == '{';
                frame.expectName = frame.object;
                stack.push_back(std::move(frame));
                break;
            }
            case '}':
            case ']':
                if (!stack.empty())
                    stack.pop_back();
                break;
            default:
                break;
            }
        }
        return true;
    }

    bool nameRead(size_t quote, std::u16string name)
    {
        Frame& frame = stack.back();
        const auto earlier = frame.members.find(name);
        if (earlier != frame.members.end()) {
            if (!remove(earlier->second))
                return false;
            frame.members.erase(earlier);
        }
        frame.name = std::move(name);
        frame.memberBegin = quote;
        frame.inMember = true;
        return true;
    }

    // The overridden member (up to its comma) must be valid on its own: then the parser
    // reads it in place exactly as alone, and the text without it parses as the whole
    // would have. When it is not, the whole document is not valid either.
    bool remove(const Range& member)
    {
        // Members removed so far lie wholly inside this one or wholly after its begin:
        // an enclosing one can only be found once this one's object is closed.
        const auto first = removed.lower_bound(member.begin);
        const auto last = removed.lower_bound(member.end);
        QByteArray alone = rewritten(data, member.begin, member.end - 1, first, last);
        alone.prepend('{');
        alone.append('}');
        QJsonParseError error{};
        QJsonDocument::fromJson(alone, &error);
        if (error.error != QJsonParseError::NoError)
            return false;
        removed.erase(first, last);
        removed.emplace(member.begin, member.end);
        return true;
    }

    const char* data;
    size_t size;
    std::vector<Frame> stack;
    Ranges removed;
};

} // namespace

std::optional<QByteArray> withoutOverriddenMembers(const char* data, size_t size)
{
    return Rewriter(data, size).run();
}
