// Differential run of the member filter against Qt's own parser. It generates objects
// whose names come from spellings that Qt may or may not read as one name (escapes,
// surrogates, U+FFFD, odd backslashes, raw bytes), and for every document checks:
//  - the filter refuses it, or Qt accepts the filtered text exactly when it accepts the
//    original;
//  - no name that Qt reads as a repeat reaches Qt (every name of the filtered text
//    becomes a member of Qt's result);
//  - Qt's result is the document in which the last member of each name wins, where
//    "the same name" is what Qt itself decides for a pair of names in one object;
//  - a document refused holds a name of the classes refused on purpose, or is one Qt
//    refuses as well.
// Usage: json-differential [documents] [seed]. Prints counts; exits 1 on a difference.
// Qt leaks where it meets a repeated name, so run it with ASAN_OPTIONS=detect_leaks=0.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "json-overridden-members.h"
#include "whole-buffer-splitter.h"

namespace {

struct Spelling {
    std::string text;  // between the quotes
    bool twoWays;      // one of the classes the filter refuses on purpose
};

// Pieces that names are built of, one or two at a time.
const std::vector<Spelling>& pieces()
{
    static const std::vector<Spelling> all = {
        {"a", false}, {"\\u0061", false}, {"A", false}, {"", false}, {"ab", false},
        {"\\/", false}, {"/", false}, {"\\\\", false}, {"\\\"", false}, {"\\n", false}, {"\n", false},
        {"\\u000a", false}, {"\\t", false}, {"\t", false}, {"\\u0000", true}, {std::string(1, '\0'), true},
        {"\x7f", false}, {"\\u007f", false}, {"\xC2\x80", false}, {"\\u0080", false},
        {"\xC3\xA9", false}, {"\\u00e9", false}, {"\\u00E9", false}, {"\xC3\x83", false}, {"\\u00c3", false},
        {"\xE2\x82\xAC", false}, {"\\u20ac", false}, {"\xED\x9F\xBF", false}, {"\\ud7ff", false},
        {"\xEE\x80\x80", false}, {"\\ue000", false}, {"\xEF\xBF\xBE", false}, {"\\ufffe", false},
        {"\xEF\xBF\xBF", false}, {"\\uffff", false},
        {"\xF0\x9F\x98\x80", false}, {"\\ud83d\\ude00", false}, {"\\uD83D\\uDE00", false},
        {"\xF4\x8F\xBF\xBF", false}, {"\\udbff\\udfff", false}, {"\xF0\x90\x80\x80", false}, {"\\ud800\\udc00", false},
        {"\xED\x9E\xBF\xED\xBF\x83", false}, {"\\ud7bf", false},
        // Read in two ways, or judged so.
        {"\\ud800", true}, {"\\udc00", true}, {"\\ud83d", true}, {"\\ude00", true}, {"\\udfc3", true},
        {"\\ud7bf\\udfc3", true}, {"\\ud800\\ud800", true}, {"\\ud800a", true}, {"\\udc00\\ud800", true},
        {"\xEF\xBF\xBD", true}, {"\\ufffd", true}, {"\\uFFFD", true}, {"\xEF\xBB\xBF", true}, {"\\ufeff", true},
        {"\\a", true}, {"\\x", true}, {"\\U0061", true}, {"\\'", true}, {"\\ ", true}, {std::string("\\\0", 2), true},
        {"\\\xC3", true}, {"\\\xC3\xA9", true}, {"\\\x80", true}, {"\\\xFF", true}, {"\\\xE9", true},
        {"\\\xEF\xBF\xBD", true}, {"\\\xF0\x9F\x98\x80", true}, {"\\\x7f", true}, {"\\\x01", true},
        // Not UTF-8 at all.
        {"\xC0\xAF", true}, {"\xED\xA0\x80", true}, {"\xED\xBF\x83", true}, {"\xFF", true}, {"\xC3", true},
        {"\xF4\x90\x80\x80", true}, {"\x80", true},
    };
    return all;
}

// Random bytes over an alphabet of the characters that matter, for names nobody
// thought of.
std::string randomName(std::mt19937& random)
{
    static const char letters[] = "a\\\\\\uuud8Dc0fFb9\xC3\xA9\x80\xBF\xEF\xBD\xED\xA0\xF0\x9F/\"n";
    static const std::string alphabet = std::string(letters, sizeof letters);  // the NUL too
    std::string name;
    for (int n = int(random() % 9); n > 0; --n)
        name += alphabet[random() % alphabet.size()];
    return name;
}

struct Name {
    std::string text;
    bool twoWays;
    bool random;
};

Name name(std::mt19937& random)
{
    if (random() % 8 == 0)
        return {randomName(random), false, true};
    const auto& all = pieces();
    // Mostly names that read one way, so that most documents reach Qt.
    auto pick = [&]() -> const Spelling& {
        for (;;) {
            const Spelling& s = all[random() % all.size()];
            if (!s.twoWays || random() % 6 == 0)
                return s;
        }
    };
    const Spelling& first = pick();
    if (random() % 3)
        return {first.text, first.twoWays, false};
    const Spelling& second = pick();
    return {first.text + second.text, first.twoWays || second.twoWays, false};
}

// Whether Qt reads two names as one: the object it makes of both has one member.
class SameName {
public:
    bool operator()(const std::string& a, const std::string& b)
    {
        if (a == b)
            return true;
        const auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
        const auto found = cache.find(key);
        if (found != cache.end())
            return found->second;
        const QByteArray doc = QByteArray("{\"") + QByteArray(a.data(), int(a.size())) + "\":0,\"" +
                               QByteArray(b.data(), int(b.size())) + "\":1}";
        const QJsonObject object = QJsonDocument::fromJson(doc).object();
        return cache[key] = object.size() == 1;
    }

    // The name as Qt keys it.
    QString key(const std::string& a)
    {
        const QByteArray doc = QByteArray("{\"") + QByteArray(a.data(), int(a.size())) + "\":0}";
        const QStringList keys = QJsonDocument::fromJson(doc).object().keys();
        return keys.isEmpty() ? QString() : keys.first();
    }

private:
    std::map<std::pair<std::string, std::string>, bool> cache;
};

struct Generated {
    std::string text;
    QJsonValue expected;  // with the last member of each name
    bool twoWays = false;
    bool randomNames = false;
};

class Generator {
public:
    Generator(uint32_t seed, SameName& same)
        : random(seed)
        , same(same)
    {
    }

    Generated document()
    {
        Generated doc;
        doc.expected = object(0, doc);
        return doc;
    }

private:
    QJsonValue value(int depth, Generated& doc)
    {
        switch (random() % (depth > 2 ? 3 : 5)) {
        case 0: {
            const int n = int(random() % 100);
            doc.text += std::to_string(n);
            return n;
        }
        case 1:
            doc.text += "\"v\"";
            return QStringLiteral("v");
        case 2:
            doc.text += "[]";
            return QJsonArray();
        case 3: {
            doc.text += "[";
            QJsonArray array;
            for (int i = int(random() % 3); i > 0; --i) {
                array.append(value(depth + 1, doc));
                if (i > 1)
                    doc.text += ",";
            }
            doc.text += "]";
            return array;
        }
        default: return object(depth + 1, doc);
        }
    }

    QJsonValue object(int depth, Generated& doc)
    {
        // Now and then past sixteen members, where Qt sorts.
        const int n = random() % 6 == 0 ? 17 + int(random() % 8) : 1 + int(random() % 5);
        std::vector<Name> names;
        // Few distinct names, so that they repeat.
        for (int i = 0; i < 3; ++i)
            names.push_back(name(random));
        std::vector<std::pair<std::string, QJsonValue>> members;
        doc.text += "{";
        for (int i = 0; i < n; ++i) {
            const Name& chosen = random() % 4 == 0 ? names[random() % names.size()] : names[random() % 2];
            doc.twoWays = doc.twoWays || chosen.twoWays;
            doc.randomNames = doc.randomNames || chosen.random;
            doc.text += "\"" + chosen.text + "\":";
            members.emplace_back(chosen.text, value(depth, doc));
            if (i + 1 < n)
                doc.text += random() % 4 ? "," : " , ";
        }
        doc.text += "}";
        QJsonObject expected;
        for (size_t i = 0; i < members.size(); ++i) {
            bool overridden = false;
            for (size_t j = i + 1; j < members.size() && !overridden; ++j)
                overridden = same(members[i].first, members[j].first);
            if (!overridden)
                expected.insert(same.key(members[i].first), members[i].second);
        }
        return expected;
    }

    std::mt19937 random;
    SameName& same;
};

// An object as text, to show it. (Objects are compared as variants: Qt's own comparison
// tells a key stored as UTF-8 from the same key stored as UTF-16.)
QByteArray compact(const QJsonValue& value)
{
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const long documents = argc > 1 ? std::atol(argv[1]) : 100000;
    const uint32_t seed = argc > 2 ? uint32_t(std::atol(argv[2])) : 1;
    SameName same;
    Generator generator(seed, same);
    long refused = 0, refusedTwoWays = 0, refusedRandom = 0, qtRefuses = 0, passed = 0, withRepeats = 0, randomPassed = 0;
    long differences = 0;
    auto fail = [&](const char* what, const std::string& text) {
        if (++differences <= 20)
            std::printf("DIFFERENCE (%s): %s\n", what, shown(text).c_str());
    };
    for (long i = 0; i < documents; ++i) {
        const Generated doc = generator.document();
        QJsonParseError error{};
        const QByteArray original = QByteArray::fromRawData(doc.text.data(), int(doc.text.size()));
        QJsonDocument::fromJson(original, &error);
        const bool qtAccepts = error.error == QJsonParseError::NoError;
        const auto filtered = withoutOverriddenMembers(doc.text.data(), doc.text.size());
        if (!filtered) {
            ++refused;
            if (doc.twoWays)
                ++refusedTwoWays;
            else if (qtAccepts && doc.randomNames)
                ++refusedRandom;
            else if (qtAccepts)
                fail("refused, though every name reads one way", doc.text);
            continue;
        }
        const QJsonDocument parsed = QJsonDocument::fromJson(*filtered, &error);
        if (!qtAccepts || error.error != QJsonParseError::NoError) {
            if (qtAccepts != (error.error == QJsonParseError::NoError))
                fail("Qt judges the filtered text otherwise", doc.text);
            ++qtRefuses;
            continue;
        }
        ++passed;
        randomPassed += doc.randomNames ? 1 : 0;
        const QJsonValue result(parsed.object());
        const int names = WholeBufferSplitter::nameCount(*filtered);
        withRepeats += names < WholeBufferSplitter::nameCount(original) ? 1 : 0;
        if (WholeBufferSplitter::memberCount(result) != names)
            fail("a repeated name reached Qt", doc.text);
        else if (result.toVariant() != doc.expected.toVariant())
            fail("not the last member of each name", doc.text + "\n    Qt: " + compact(result).toStdString() +
                                                         "\n    expected: " + compact(doc.expected).toStdString());
    }
    std::printf("documents %ld seed %u: refused %ld (%ld with a name of the refused classes, %ld with random names "
                "Qt accepts, the rest refused by Qt too), Qt refuses %ld more, passed %ld (%ld with repeats taken "
                "out, %ld with random names), differences %ld\n",
                documents, seed, refused, refusedTwoWays, refusedRandom, qtRefuses, passed, withRepeats, randomPassed,
                differences);
    return differences ? 1 : 0;
}
