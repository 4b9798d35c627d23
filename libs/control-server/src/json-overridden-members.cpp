#include "json-overridden-members.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QRandomGenerator>

#include "reused-buffers.h"
#include "util-ex.h"

namespace {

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

bool isSurrogate(uint32_t unit, uint32_t first)
{
    return unit >= first && unit <= first + 0x3FF;
}

// The \u unit at s[i] (just past its "\u"); the name was checked by readsOneWay.
uint32_t escapedUnit(const char* s)
{
    uint32_t unit = 0;
    for (int k = 0; k < 4; ++k)
        unit = unit * 16 + uint32_t(hexValue(s[k]));
    return unit;
}

// True when the parser cannot read the name `s` (a string it accepts, without its
// quotes) in two ways. It stores a name written without a backslash as UTF-8 and an
// escaped one as UTF-16 and compares the two by code point with its own fallbacks, so
// only names made of what both forms hold alike are judged here: JSON's own escapes,
// surrogate escapes in pairs, and well-formed UTF-8. A lone surrogate escape, U+FFFD in
// any spelling (what the parser reads a bad unit as), U+FEFF in any spelling (a plain one
// that opens a name is dropped when the name is read, though not when it is compared),
// NUL in any spelling (a plain name is compared only up to its first NUL) and a
// backslash before anything else (which the parser takes leniently, a byte >= 0x80
// even as two odd units) are not.
bool readsOneWay(const char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            const char e = s[i + 1];
            i += 2;
            if (e != 'u') {
                if (!std::strchr("\"\\/bfnrt", e) || e == '\0')
                    return false;
                continue;
            }
            const uint32_t unit = escapedUnit(s + i);
            i += 4;
            if (unit == 0 || unit == 0xFFFD || unit == 0xFEFF || isSurrogate(unit, 0xDC00))
                return false;
            if (isSurrogate(unit, 0xD800)) {
                if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u' || !isSurrogate(escapedUnit(s + i + 2), 0xDC00))
                    return false;
                i += 6;
            }
        } else if (c == 0) {
            return false;
        } else if (c < 0x80) {
            ++i;
        } else {
            // Well-formed: the reader refuses every string that is not.
            const auto second = static_cast<unsigned char>(s[i + 1]);
            const auto third = static_cast<unsigned char>(s[i + 2]);
            if (c == 0xEF && ((second == 0xBF && third == 0xBD) || (second == 0xBB && third == 0xBF)))
                return false;
            i += UtilEx::utf8SequenceLength(std::string_view(s, n), i);
        }
    }
    return true;
}

// A member name as the parser sees it (UTF-16 code units), so that "a" and "\u0061"
// count as one name, as they do for the parser. `s` is a name readsOneWay accepts.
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
            case 'u':
                out += char16_t(escapedUnit(s + i));
                i += 4;
                break;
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

// SipHash-1-3 under a key drawn once per process: the slot a name takes in a member
// table cannot be chosen by a peer that sends the names. Immutable once made; every thread
// shares the one instance.
class NameHash {
public:
    NameHash()
    {
        QRandomGenerator* random = QRandomGenerator::system();
        k0 = random->generate64();
        k1 = random->generate64();
    }

    uint64_t operator()(const char16_t* units, size_t n) const
    {
        uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
        uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
        uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
        uint64_t v3 = k1 ^ 0x7465646279746573ull;
        const auto round = [&] {
            v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
            v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
        };
        const auto compress = [&](uint64_t m) {
            v3 ^= m;
            round();
            v0 ^= m;
        };
        const size_t bytes = n * 2;
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            compress(uint64_t(units[i]) | uint64_t(units[i + 1]) << 16 | uint64_t(units[i + 2]) << 32 |
                     uint64_t(units[i + 3]) << 48);
        uint64_t last = uint64_t(bytes & 0xFF) << 56;
        for (int shift = 0; i < n; ++i, shift += 16)
            last |= uint64_t(units[i]) << shift;
        compress(last);
        v2 ^= 0xFF;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    uint64_t k0;
    uint64_t k1;
};

const NameHash& nameHash()
{
    static const NameHash hash;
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

// The reader's working memory, kept on each thread from one document to the next: for a
// document of thousands of members it takes a megabyte, whose fresh pages would cost more
// than the reading. Handed back by releaseMemberTables.
struct ReaderTables {
    std::vector<MemberTable> byDepth;  // kept for the next object at each depth
    std::vector<Range> removed;
    std::u16string scratch;
    std::u16string other;
};

ReaderTables& readerTables()
{
    thread_local ReaderTables tables;
    return tables;
}

// One pass over a document that reads it as Qt 5.15's parser does (the same grammar
// and the same leniencies: any character after a backslash stands for itself, raw
// control characters are allowed in strings, a number is whatever scans as sign,
// digits, point and exponent and converts without overflow or vanishing to zero) and
// notes every member that a later member of the same object overrides.
class Reader {
public:
    Reader(const char* data, size_t size, size_t maxDepth, ReaderTables& tables)
        : begin(data)
        , p(data)
        , end(data + size)
        , maxDepth(maxDepth)
        , tables(tables.byDepth)
        , removed(tables.removed)
        , scratch(tables.scratch)
        , other(tables.other)
    {
        removed.clear();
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
        return ++depth <= maxDepth;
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
            if (!member(tables[depth - 1], nameBegin, nameLength,
                        Range{nameBegin - 1, c == ',' ? size_t(p - begin) : pending}))
                return false;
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

    // False, and the reading stops, when the name is one the parser may read in two ways.
    bool member(MemberTable& table, size_t nameBegin, size_t nameLength, Range range)
    {
        const char* name = begin + nameBegin;
        if (std::none_of(name, name + nameLength, [](char c) { return c == '\\' || c == '\0' || (c & 0x80); })) {
            // Plain ASCII: the code units are the bytes.
            scratch.assign(name, name + nameLength);
        } else if (readsOneWay(name, nameLength)) {
            decodeName(name, nameLength, scratch);
        } else {
            return false;
        }
        const uint64_t hash = nameHash()(scratch.data(), scratch.size());
        MemberTable::Entry* earlier = table.find(hash, [&](const MemberTable::Entry& e) {
            if (e.nameLength == nameLength && std::memcmp(begin + e.nameBegin, name, nameLength) == 0)
                return true;
            decodeName(begin + e.nameBegin, e.nameLength, other);
            return other == scratch;
        });
        if (!earlier) {
            if (range.end != pending)
                table.add({hash, nameBegin, nameLength, range});
            return true;
        }
        removed.push_back(earlier->range);
        earlier->nameBegin = nameBegin;
        earlier->nameLength = nameLength;
        earlier->range = range;
        return true;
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
    const size_t maxDepth;
    size_t depth = 0;
    std::vector<MemberTable>& tables;
    std::vector<Range>& removed;
    std::u16string& scratch;
    std::u16string& other;
};

bool beginsEarlier(const Range& a, const Range& b)
{
    return a.begin < b.begin;
}

} // namespace

std::optional<QByteArray> withoutOverriddenMembers(const char* data, size_t size, size_t maxDepth)
{
    Reader reader(data, size, maxDepth, readerTables());
    // What the reader refuses, the parser is not asked about: a document the reader
    // stopped in (a name it does not judge, or one the parser refuses) may hold repeated
    // names past that point.
    if (!reader.document())
        return std::nullopt;
    std::vector<Range>& removed = reader.overridden();
    if (removed.empty())
        return QByteArray::fromRawData(data, int(size));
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

void releaseMemberTables()
{
    readerTables() = ReaderTables();
}
