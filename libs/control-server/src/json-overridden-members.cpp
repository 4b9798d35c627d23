#include "json-overridden-members.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "util-ex.h"

namespace {

// The parser refuses documents nested deeper than this.
constexpr size_t maxParserDepth = 1024;

// A member: from its name's opening quote to past the comma that ended it. Only the last
// member of an object has no comma (`end` is then `pending`).
struct Range {
    size_t begin;
    size_t end;
};
constexpr size_t pending = SIZE_MAX;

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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A member name as the parser sees it (UTF-16 code units), so that "a", "\u0061" and
// "\a" count as one name, as they do for the parser: it takes an unknown escape as the
// escaped character itself and keeps every \u unit as it is. `s` is a string the parser
// accepts, without its quotes.
void decodeName(const char* s, size_t n, std::u16string& out)
{
    out.clear();
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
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
                for (int k = 0; k < 4; ++k, ++i)
                    unit = unit * 16 + uint32_t(hexValue(s[i]));
                out += char16_t(unit);
                break;
            }
            default: out += char16_t(e); break;
            }
            continue;
        }
        if (c < 0x80) {
            out += char16_t(c);
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t cp = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += length;
    }
}

uint64_t hashUnits(const char16_t* units, size_t n)
{
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) {
        hash ^= units[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// The members of one object read so far, by name: each name once, with the range of its
// latest member. Small objects are searched in order; larger ones through an
// open-addressing index.
class MemberTable {
public:
    struct Entry {
        uint64_t hash;
        size_t nameBegin;  // the name's text in the document, without its quotes
        size_t nameLength;
        Range range;
    };

    void clear()
    {
        entries.clear();
        slots.clear();
    }

    template <typename Same>
    Entry* find(uint64_t hash, const Same& same)
    {
        if (slots.empty()) {
            for (Entry& e : entries) {
                if (e.hash == hash && same(e))
                    return &e;
            }
            return nullptr;
        }
        for (size_t i = hash & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i] == 0)
                return nullptr;
            Entry& e = entries[slots[i] - 1];
            if (e.hash == hash && same(e))
                return &e;
        }
    }

    void add(const Entry& entry)
    {
        entries.push_back(entry);
        if (entries.size() <= linearLimit)
            return;
        if (entries.size() * 2 > slots.size()) {
            slots.assign(std::max<size_t>(64, slots.size() * 4), 0);
            for (uint32_t k = 0; k < entries.size(); ++k)
                place(k);
        } else {
            place(uint32_t(entries.size() - 1));
        }
    }

private:
    static constexpr size_t linearLimit = 8;

    void place(uint32_t k)
    {
        size_t i = entries[k].hash & (slots.size() - 1);
        while (slots[i] != 0)
            i = (i + 1) & (slots.size() - 1);
        slots[i] = k + 1;
    }

    std::vector<Entry> entries;
    std::vector<uint32_t> slots;  // entry index + 1; 0 is free
};

// One pass over a document that reads it as Qt 5.15's parser does (the same grammar
// and the same leniencies: any character after a backslash stands for itself, raw
// control characters are allowed in strings, a number is whatever scans as sign,
// digits, point and exponent and converts without overflow or vanishing to zero) and
// notes every member that a later member of the same object overrides.
class Reader {
public:
    Reader(const char* data, size_t size)
        : begin(data)
        , p(data)
        , end(data + size)
    {
    }

    // True when the whole text is one document the parser accepts.
    bool document()
    {
        if (p == end || (*p != '{' && *p != '['))
            return false;
        if (!value())
            return false;
        space();
        return p == end;
    }

    // The overridden members, each with its comma, in no particular order; one may lie
    // inside another.
    std::vector<Range>& overridden() { return removed; }

private:
    void space()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    bool literal(const char* word, size_t n)
    {
        if (size_t(end - p) < n || std::memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }

    bool value()
    {
        if (p == end)
            return false;
        switch (*p) {
        case '"': return string();
        case '{': return object();
        case '[': return array();
        case 'n': return literal("null", 4);
        case 't': return literal("true", 4);
        case 'f': return literal("false", 5);
        default: return number();
        }
    }

    bool string()
    {
        if (p == end || *p != '"')
            return false;
        ++p;
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c == '\\') {
                if (++p == end)
                    return false;
                if (*p++ == 'u') {
                    for (int i = 0; i < 4; ++i, ++p) {
                        if (p == end || hexValue(*p) < 0)
                            return false;
                    }
                }
            } else if (c < 0x80) {
                ++p;
            } else if (const size_t n = UtilEx::utf8SequenceLength(std::string_view(p, size_t(end - p)), 0)) {
                p += n;
            } else {
                return false;
            }
        }
        return false;
    }

    bool enter()
    {
        ++p;
        return ++depth <= maxParserDepth;
    }

    // Steps over `c` when it comes next.
    bool take(char c)
    {
        if (p == end || *p != c)
            return false;
        ++p;
        return true;
    }

    bool object()
    {
        if (!enter())
            return false;
        if (tables.size() < depth)
            tables.resize(depth);
        tables[depth - 1].clear();
        space();
        if (take('}')) {
            --depth;
            return true;
        }
        for (;;) {
            const char* quote = p;
            if (!string())
                return false;
            const size_t nameBegin = size_t(quote - begin) + 1;
            const size_t nameLength = size_t(p - quote) - 2;
            space();
            if (!take(':'))
                return false;
            space();
            if (!value())
                return false;
            space();
            if (p == end)
                return false;
            const char c = *p++;
            if (c != ',' && c != '}')
                return false;
            // The member ends with its comma; the last one has none and cannot be
            // overridden, but it overrides like any other.
            member(tables[depth - 1], nameBegin, nameLength,
                   Range{nameBegin - 1, c == ',' ? size_t(p - begin) : pending});
            if (c == '}') {
                --depth;
                return true;
            }
            space();
        }
    }

    bool array()
    {
        if (!enter())
            return false;
        space();
        if (take(']')) {
            --depth;
            return true;
        }
        for (;;) {
            space();
            if (!value())
                return false;
            space();
            if (p == end)
                return false;
            const char c = *p++;
            if (c == ']') {
                --depth;
                return true;
            }
            if (c != ',')
                return false;
        }
    }

    void member(MemberTable& table, size_t nameBegin, size_t nameLength, Range range)
    {
        const char* name = begin + nameBegin;
        if (std::none_of(name, name + nameLength, [](char c) { return c == '\\' || (c & 0x80); })) {
            // Plain ASCII: the code units are the bytes.
            scratch.assign(name, name + nameLength);
        } else {
            decodeName(name, nameLength, scratch);
        }
        const uint64_t hash = hashUnits(scratch.data(), scratch.size());
        MemberTable::Entry* earlier = table.find(hash, [&](const MemberTable::Entry& e) {
            if (e.nameLength == nameLength && std::memcmp(begin + e.nameBegin, name, nameLength) == 0)
                return true;
            decodeName(begin + e.nameBegin, e.nameLength, other);
            return other == scratch;
        });
        if (!earlier) {
            if (range.end != pending)
                table.add({hash, nameBegin, nameLength, range});
            return;
        }
        removed.push_back(earlier->range);
        earlier->nameBegin = nameBegin;
        earlier->nameLength = nameLength;
        earlier->range = range;
    }

    bool number()
    {
        const char* start = p;
        bool isInt = true;
        bool exponent = false;
        if (p < end && *p == '-')
            ++p;
        if (p < end && *p == '0') {
            ++p;
        } else {
            while (p < end && isDigit(*p))
                ++p;
        }
        if (p < end && *p == '.') {
            ++p;
            while (p < end && isDigit(*p)) {
                isInt = isInt && *p == '0';
                ++p;
            }
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            exponent = true;
            isInt = false;
            ++p;
            if (p < end && (*p == '-' || *p == '+'))
                ++p;
            while (p < end && isDigit(*p))
                ++p;
        }
        if (!exponent && plainNumber(start, p))
            return true;
        // The rare rest: the parser's own conversions decide.
        const QByteArray text = QByteArray::fromRawData(start, int(p - start));
        bool ok = false;
        if (isInt) {
            text.toLongLong(&ok);
            if (ok)
                return true;
        }
        text.toDouble(&ok);
        return ok;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?, short enough that it can neither overflow nor vanish.
    static bool plainNumber(const char* s, const char* e)
    {
        if (e - s > 30)
            return false;
        if (s < e && *s == '-')
            ++s;
        if (s == e || !isDigit(*s) || (*s == '0' && s + 1 < e && isDigit(s[1])))
            return false;
        while (s < e && isDigit(*s))
            ++s;
        if (s == e)
            return true;
        if (*s != '.' || ++s == e)
            return false;
        while (s < e && isDigit(*s))
            ++s;
        return s == e;
    }

    const char* const begin;
    const char* p;
    const char* const end;
    size_t depth = 0;
    std::vector<MemberTable> tables;  // by depth, kept for the next object there
    std::vector<Range> removed;
    std::u16string scratch;
    std::u16string other;
};

bool beginsEarlier(const Range& a, const Range& b)
{
    return a.begin < b.begin;
}

} // namespace

std::optional<QByteArray> withoutOverriddenMembers(const char* data, size_t size)
{
    Reader reader(data, size);
    const bool valid = reader.document();
    std::vector<Range>& removed = reader.overridden();
    if (removed.empty())
        return QByteArray::fromRawData(data, int(size));
    // Taking a member out of a text the parser refuses could make it one it accepts.
    if (!valid)
        return std::nullopt;
    if (!std::is_sorted(removed.begin(), removed.end(), beginsEarlier))
        std::sort(removed.begin(), removed.end(), beginsEarlier);
    QByteArray out;
    out.reserve(int(size));
    size_t at = 0;
    for (const Range& r : removed) {
        if (r.begin < at)
            continue;  // inside a member that goes as a whole
        out.append(data + at, int(r.begin - at));
        at = r.end;
    }
    out.append(data + at, int(size - at));
    return out;
}
