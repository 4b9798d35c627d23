#include "json-overridden-members.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The parser refuses documents nested deeper than this.
constexpr size_t maxParserDepth = 1024;

struct Range {
    size_t begin;
    size_t end;  // one past the closing bracket
};

struct Frame {
    bool object = false;
    bool expectName = false;   // objects: the next string names a member
    bool hasName = false;      // objects: a member name was read and its value may follow
    bool isMemberValue = false;
    size_t begin = 0;
    std::u16string name;       // of the member being read
    // Every member name seen so far, with the extent of its value when that is an array
    // or an object.
    std::unordered_map<std::u16string, std::optional<Range>> members;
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

// The text of [begin, end) with every listed range inside it replaced by 0.
QByteArray rewritten(const char* data, size_t begin, size_t end, std::vector<Range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    QByteArray out;
    out.reserve(int(end - begin));
    size_t at = begin;
    for (const Range& r : ranges) {
        if (r.begin < at || r.end > end)
            continue;
        out.append(data + at, int(r.begin - at));
        out.append('0');
        at = r.end;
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
        if (replaced.empty())
            return QByteArray::fromRawData(data, int(size));
        return rewritten(data, 0, size, replaced);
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
                    if (stringIsName && !nameRead(decodeName(data + stringBegin, i - stringBegin)))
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
                    stack.back().expectName = true;
                    stack.back().hasName = false;
                }
                break;
            case '{':
            case '[': {
                if (stack.size() >= maxParserDepth)
                    return false;
                Frame frame;
                frame.object = c == '{';
                frame.expectName = frame.object;
                frame.begin = i;
                frame.isMemberValue = !stack.empty() && stack.back().object && stack.back().hasName;
                stack.push_back(std::move(frame));
                break;
            }
            case '}':
            case ']':
                if (!stack.empty()) {
                    const bool isMemberValue = stack.back().isMemberValue;
                    const size_t begin = stack.back().begin;
                    stack.pop_back();
                    if (isMemberValue && !stack.empty()) {
                        Frame& parent = stack.back();
                        parent.members[parent.name] = Range{begin, i + 1};
                        parent.hasName = false;
                    }
                }
                break;
            default:
                break;
            }
        }
        return true;
    }

    bool nameRead(std::u16string name)
    {
        Frame& frame = stack.back();
        auto it = frame.members.find(name);
        if (it == frame.members.end()) {
            it = frame.members.emplace(name, std::nullopt).first;
        } else if (it->second) {
            if (!replace(*it->second))
                return false;
            it->second.reset();
        }
        frame.name = std::move(name);
        frame.hasName = true;
        return true;
    }

    // The overridden value must be valid on its own: then the parser reads it in place
    // exactly as alone, and a 0 there leaves the rest of the parse as it was. When it is
    // not, the whole document is not valid either.
    bool replace(const Range& range)
    {
        std::vector<Range> inside;
        std::vector<Range> outside;
        for (const Range& r : replaced)
            (r.begin >= range.begin && r.end <= range.end ? inside : outside).push_back(r);
        QJsonParseError error{};
        QJsonDocument::fromJson(rewritten(data, range.begin, range.end, inside), &error);
        if (error.error != QJsonParseError::NoError)
            return false;
        outside.push_back(range);
        replaced = std::move(outside);
        return true;
    }

    const char* data;
    size_t size;
    std::vector<Frame> stack;
    std::vector<Range> replaced;  // disjoint
};

} // namespace

std::optional<QByteArray> withoutOverriddenContainers(const char* data, size_t size)
{
    return Rewriter(data, size).run();
}
