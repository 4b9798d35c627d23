#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "control-server-json-filter.h"
#include "whole-buffer-splitter.h"

namespace {


void put(ControlServerJsonFilter& filter, const std::string& bytes)
{
    filter.write(bytes.data(), static_cast<int>(bytes.size()));
}

QJsonObject readObject(ControlServerJsonFilter& filter)
{
    const auto value = filter.read();
    EXPECT_TRUE(value && value->isObject());
    return value ? value->toObject() : QJsonObject();
}

} // namespace

TEST(JsonFilter, ConcatenatedDocumentsComeOutInOrder)
{
    ControlServerJsonFilter filter;
    put(filter, R"({"a":1}{"b":"}{[\"]"} [2,{"c":[]}])");
    EXPECT_EQ(readObject(filter), (QJsonObject{{"a", 1}}));
    EXPECT_EQ(readObject(filter), (QJsonObject{{"b", "}{[\"]"}}));
    const auto array = filter.read();
    ASSERT_TRUE(array && array->isArray());
    EXPECT_EQ(array->toArray(), (QJsonArray{2, QJsonObject{{"c", QJsonArray{}}}}));
    EXPECT_FALSE(filter.read());
    EXPECT_FALSE(filter.hasData());
}

TEST(JsonFilter, SplitInputWaitsForTheRest)
{
    ControlServerJsonFilter filter;
    put(filter, "{\"a\":1}  \r\n{\"b\":");
    EXPECT_EQ(readObject(filter), (QJsonObject{{"a", 1}}));
    EXPECT_FALSE(filter.read());
    EXPECT_TRUE(filter.hasData());
    EXPECT_EQ(filter.takeAllPrintable(), "{\"b\":");  // exactly the five bytes stayed

    const std::string one = R"({"cmd":"ping","x":"a\\\"}"})";
    for (size_t i = 0; i + 1 < one.size(); ++i) {
        put(filter, one.substr(i, 1));
        ASSERT_FALSE(filter.read()) << "after byte " << i;
    }
    put(filter, one.substr(one.size() - 1));
    EXPECT_EQ(readObject(filter), (QJsonObject{{"cmd", "ping"}, {"x", "a\\\"}"}}));
    EXPECT_FALSE(filter.hasData());
}

TEST(JsonFilter, NulBetweenDocumentsIsSkipped)
{
    ControlServerJsonFilter filter;
    put(filter, std::string("{\"a\":1}\0{\"b\":2}\0", 16));
    EXPECT_EQ(readObject(filter), (QJsonObject{{"a", 1}}));
    EXPECT_EQ(readObject(filter), (QJsonObject{{"b", 2}}));
    EXPECT_FALSE(filter.hasData());

    put(filter, std::string("\0\0 \r\n", 5));
    EXPECT_FALSE(filter.read());
    EXPECT_EQ(filter.takeAllPrintable(), QString());  // blank only: kept, not answered
    EXPECT_TRUE(filter.hasData());
    put(filter, "{\"c\":3}");
    EXPECT_EQ(readObject(filter), (QJsonObject{{"c", 3}}));
}

TEST(JsonFilter, GarbageBlocksUntilTakenAsPrintableText)
{
    const struct {
        std::string input;
        int objectsBefore;
        QString leftover;
    } cases[] = {
        {"{\"a\":1}x", 1, "x"},
        {"{\"a\" 1}{\"b\":2}", 0, "{\"a\" 1}{\"b\":2}"},
        {"{\"a\":1}]{\"b\":2}", 1, "]{\"b\":2}"},
        {"5{\"b\":2}", 0, "5{\"b\":2}"},
        {"\"s\"", 0, "\"s\""},
        {"{\"cmd\":\n", 0, "{\"cmd\":0x0A"},
        {std::string("a\x01\x7F\xAD\xE9\xA0", 6), 0, QString::fromLatin1("a0x010x7F0xAD\xE9\xA0")},
    };
    for (const auto& c : cases) {
        ControlServerJsonFilter filter;
        put(filter, c.input);
        for (int i = 0; i < c.objectsBefore; ++i)
            EXPECT_TRUE(filter.read()) << c.input;
        EXPECT_FALSE(filter.read()) << c.input;
        put(filter, "{\"later\":1}");
        EXPECT_FALSE(filter.read()) << c.input;  // stuck behind the garbage
        EXPECT_EQ(filter.takeAllPrintable(), c.leftover + "{\"later\":1}") << c.input;
        EXPECT_FALSE(filter.hasData());
        put(filter, "{\"next\":1}");
        EXPECT_EQ(readObject(filter), (QJsonObject{{"next", 1}})) << c.input;
    }
}

TEST(JsonFilter, LoneTabIsNotBlank)
{
    ControlServerJsonFilter filter;
    put(filter, "\t");
    EXPECT_FALSE(filter.read());
    EXPECT_EQ(filter.takeAllPrintable(), "0x09");
    EXPECT_FALSE(filter.hasData());
}

TEST(JsonFilter, OversizedInputIsReportedAndEchoCut)
{
    // Unfinished, or whole but a byte too long however it arrives: nothing comes out.
    const int bound = ControlServerJsonFilter::maxBufferedBytes;
    const auto document = [](int size) { return "{\"a\":\"" + std::string(size_t(size) - 8, 'x') + "\"}"; };
    const struct {
        std::string input;
        size_t pieces;
        bool whole;
    } cases[] = {
        {"{\"a\":\"" + std::string(size_t(bound), ' '), 1, false},
        {document(bound + 1), 1, false},
        {document(bound + 1) + "{}", 3, false},
        {document(bound), 1, true},
        {document(bound), 3, true},
    };
    for (const auto& c : cases) {
        ControlServerJsonFilter filter;
        const size_t piece = c.input.size() / c.pieces + 1;
        std::optional<QJsonValue> value;
        for (size_t at = 0; at < c.input.size() && !value; at += piece) {
            put(filter, c.input.substr(at, piece));
            value = filter.read();
        }
        EXPECT_EQ(bool(value), c.whole) << c.input.size() << " bytes in " << c.pieces;
        if (c.whole)
            continue;
        EXPECT_TRUE(filter.overflowed()) << c.input.size() << " bytes in " << c.pieces;
        const QString text = filter.takeAllPrintable(ControlServerJsonFilter::maxEchoedChars);
        EXPECT_EQ(text.size(), ControlServerJsonFilter::maxEchoedChars);
        EXPECT_TRUE(text.startsWith("{\"a\":\""));
        EXPECT_FALSE(filter.hasData());
        EXPECT_FALSE(filter.overflowed());
    }
}

TEST(JsonFilter, ManySmallDocumentsInOneWrite)
{
    ControlServerJsonFilter filter;
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += "{\"i\":" + std::to_string(i) + "}\n";
    put(filter, input);
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(readObject(filter).value("i").toInt(), i);
    EXPECT_FALSE(filter.hasData());
}

TEST(JsonFilter, FindsWhatWholeBufferParsingFinds)
{
    // Documents, separators, byte-order marks and garbage, joined and cut at random.
    const std::vector<std::string> pieces = {
        "{}", "[]", R"({"a":1})", R"({"b":"}{[\"]"})", R"([1,{"c":[]}])", R"({"s":"\\"})",
        "{", "}", "[", "]", "\"", "\\", ":", ",", "x", "5", "\"s\"",
        " ", "\t", "\r\n", "\xEF\xBB\xBF", "\xEF", "\xBB\xBF", "\xE9", "\x01",
    };
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        for (int i = 1 + int(random() % 8); i > 0; --i)
            input += pieces[random() % pieces.size()];
        const std::string shown = ::testing::PrintToString(input);

        ControlServerJsonFilter filter;
        WholeBufferSplitter reference;
        for (size_t pos = 0; pos < input.size();) {
            const int n = int(std::min<size_t>(1 + random() % 6, input.size() - pos));
            filter.write(input.data() + pos, n);
            reference.write(input.data() + pos, n);
            pos += size_t(n);
            for (;;) {
                const auto expected = reference.read();
                ASSERT_EQ(filter.read(), expected) << shown;
                if (!expected)
                    break;
            }
            ASSERT_EQ(filter.hasData(), !reference.leftover().isEmpty()) << shown;
        }
        ControlServerJsonFilter leftover;
        leftover.write(reference.leftover().constData(), reference.leftover().size());
        ASSERT_EQ(filter.takeAllPrintable(), leftover.takeAllPrintable()) << shown;
    }
}

// Connections on one thread share one large input buffer between their large documents:
// passed from one to another, whatever each holds, none loses or mixes a byte.
TEST(JsonFilter, LargeDocumentsOfConnectionsOnOneThreadComeOutWhole)
{
    const std::string blanks(100 << 10, ' ');
    const std::vector<std::string> pieces = {
        "{}", R"({"a":1})", "[1,", "2]", "{", "}", "x", " ",
        blanks, R"({"s":")" + std::string(90 << 10, 's') + R"("})", "[" + blanks + "3]",
        // A document taken, then one that is still coming: the buffer is partly taken.
        R"({"b":2}[)" + blanks,
    };
    std::mt19937 random(20261214);
    for (int round = 0; round < 300; ++round) {
        struct Connection {
            ControlServerJsonFilter filter;
            WholeBufferSplitter reference;
            std::string input;
        } connections[3];
        for (int step = 0; step < 12; ++step) {
            Connection& c = connections[random() % 3];
            const std::string& piece = pieces[random() % pieces.size()];
            // Cut where it falls: a large piece may end in the middle of a document.
            const size_t n = 1 + random() % piece.size();
            if (c.input.size() + n > size_t(ControlServerJsonFilter::maxBufferedBytes) * 3 / 4)
                continue;  // within what a document may be, which the reference does not know
            c.input += piece.substr(0, n);
            c.filter.write(piece.data(), int(n));
            c.reference.write(piece.data(), int(n));
            for (;;) {
                const auto expected = c.reference.read();
                ASSERT_EQ(c.filter.read(), expected) << "round " << round << ", step " << step;
                if (!expected)
                    break;
            }
            ASSERT_EQ(c.filter.bufferedBytes(), size_t(c.reference.leftover().size())) << "round " << round;
            if (c.filter.hasData() && random() % 4 == 0) {
                // Taken as unparsable, as a time-out does.
                ControlServerJsonFilter leftover;
                leftover.write(c.reference.leftover().constData(), c.reference.leftover().size());
                ASSERT_EQ(c.filter.takeAllPrintable(), leftover.takeAllPrintable()) << "round " << round;
                c.filter.clear();
                c.reference = WholeBufferSplitter();
                c.input.clear();
            }
        }
    }
}

TEST(JsonFilter, DuplicateNamesKeepTheLastMember)
{
    const struct {
        std::string input;
        QJsonObject expected;
    } cases[] = {
        {R"({"cmd":"ping","a":[1],"a":1})", {{"cmd", "ping"}, {"a", 1}}},
        {R"({"a":{"b":[1],"b":{}},"a":[2],"a":3})", {{"a", 3}}},
        {R"({"a":[1],"a":[2]})", {{"a", QJsonArray{2}}}},
        {R"({"a":[1],"b":{"a":[2],"a":{"c":3}},"a":4})", {{"a", 4}, {"b", QJsonObject{{"a", QJsonObject{{"c", 3}}}}}}},
        // One name to the parser, however it is written.
        {R"({"x":[1],"\u0078":{},"x":2,"\/\n":[3],"/\u000a":4})", {{"x", 2}, {"/\n", 4}}},
        {"{\"\xF0\x9F\x98\x80\":[1],\"\\ud83d\\ude00\":5}", {{QStringLiteral("\U0001F600"), 5}}},
        // Not one name: members stay apart.
        {R"({"x":[1],"X":2,"\u0079":[3]})", {{"x", QJsonArray{1}}, {"X", 2}, {"y", QJsonArray{3}}}},
        // Plain values are taken out too, with the white space and comma around them.
        {R"({ "a" : "x" , "b":1, "a" : 2 ,"a":true})", {{"a", true}, {"b", 1}}},
        {"\xEF\xBB\xBF{\"a\":null,\"a\":[{\"a\":1,\"a\":2}]}", {{"a", QJsonArray{QJsonObject{{"a", 2}}}}}},
    };
    for (const auto& c : cases) {
        ControlServerJsonFilter filter;
        put(filter, c.input);
        EXPECT_EQ(readObject(filter), c.expected) << c.input;
        EXPECT_FALSE(filter.hasData()) << c.input;
    }

    // Past sixteen members the parser alone keeps the wrong one of a repeated name.
    std::string many = "{";
    QJsonObject manyExpected{{"a", "last"}};
    for (int i = 0; i < 16; ++i) {
        many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",\"a\":[" + std::to_string(i) + "],";
        manyExpected.insert(QString("m%1").arg(i), i);
    }
    many += R"("a":{"b":{"c":1,"c":[2],"c":3},"b":{"c":[4],"c":5}},"a":"last"})";
    {
        ControlServerJsonFilter filter;
        put(filter, many);
        EXPECT_EQ(readObject(filter), manyExpected);
    }

    // Malformed documents stay malformed, whatever their names, and come back unchanged:
    // an overridden member is checked before it goes.
    for (const std::string bad : {R"({"a":[1,],"a":1})", R"([{"a":[1],"a":1}, x])", R"({"a":[1],"a":})",
                                  R"({"a":tru,"a":1})", R"({"a":1 2,"a":3})", R"({"a" 1,"a":2})",
                                  R"({"a":{"b":1,"b":},"a":2})", R"({"a":"\u12","a":2})",
                                  R"({"a":1,"b":[1,"a":2]})"}) {
        ControlServerJsonFilter filter;
        put(filter, bad);
        EXPECT_FALSE(filter.read()) << bad;
        EXPECT_EQ(filter.takeAllPrintable(), QString::fromStdString(bad));
    }

    // The nesting limit holds where a member is overridden too.
    for (const int depth : {ControlServerJsonFilter::maxDepth, ControlServerJsonFilter::maxDepth + 1}) {
        const std::string doc = "{\"a\":[1],\"a\":" + std::string(size_t(depth - 1), '[') +
                                std::string(size_t(depth - 1), ']') + "}";
        ControlServerJsonFilter filter;
        put(filter, doc);
        EXPECT_EQ(bool(filter.read()), depth == ControlServerJsonFilter::maxDepth) << depth;
    }

    // So does the bound on objects and arrays; brackets inside strings are no containers.
    for (const int count : {ControlServerJsonFilter::maxContainers, ControlServerJsonFilter::maxContainers + 1}) {
        std::string doc = "[\"[[{{\"";
        for (int i = 1; i < count; ++i)
            doc += i % 2 ? ",[]" : ",{}";
        doc += "]";
        ControlServerJsonFilter filter;
        put(filter, doc);
        EXPECT_EQ(bool(filter.read()), count == ControlServerJsonFilter::maxContainers) << count;
    }

    // And the bound on members and elements, counted by their commas; commas inside strings
    // are text.
    for (const int commas : {ControlServerJsonFilter::maxSeparators, ControlServerJsonFilter::maxSeparators + 1}) {
        std::string doc = "{\"a,,,\":[0";
        for (int i = 1; i < commas; ++i)
            doc += ",1";
        doc += "],\"b\":0}";
        ControlServerJsonFilter filter;
        put(filter, doc);
        EXPECT_EQ(bool(filter.read()), commas == ControlServerJsonFilter::maxSeparators) << commas;
    }
}

TEST(JsonFilter, OverriddenValuesAreJudgedAsTheParserJudgesThem)
{
    // An overridden member leaves the text unseen by the parser, so the splitter judges
    // it by the parser's own rules, leniencies included: each value, overridden, must
    // pass exactly where Qt's parser alone accepts the whole document.
    const std::string zeros(400, '0');
    const std::vector<std::string> values = {
        "1", "-0", "0.5", "1.", ".5", "-", "01", "+1", "1e5", "1E+2", "1e", "1e-", "-.5",
        "1e400", "-1e400", "1e-400", "0e-400", "0." + zeros + "1", "1" + zeros, "9223372036854775808",
        "1.000", "0x1", "Infinity", "NaN", "nul", "nulll", "true", "tru", "false", "falsee",
        R"("\a\/\"")", R"("\u00e9\uD800")", R"("\u12G4")", "\"\\\xC3\xA9\"", "\"\x01\x1F\"",
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\"", "\"\xFF\"", "[1,]", "[,1]", "[1 2]", "[]", "{}", R"({"b":1,})", R"({"b" 1})",
        R"({"b":1,"b":2})", "[[[]]]", " [ 1 , { } ] ",
    };
    for (const std::string& v : values) {
        const std::string doc = R"({"a":)" + v + R"(,"a":1})";
        ControlServerJsonFilter filter;
        put(filter, doc);
        WholeBufferSplitter reference;
        reference.write(doc.data(), int(doc.size()));
        EXPECT_EQ(bool(filter.read()), bool(reference.read())) << ::testing::PrintToString(v);
    }
}

TEST(JsonFilter, RepeatedCommandFoundByFuzzing)
{
    // Forty string commands, then an object, then params: the object is the command.
    QFile file(QStringLiteral(CONTROL_SERVER_TEST_DATA "/duplicate-cmd-nested-value.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    ControlServerJsonFilter filter;
    filter.write(text.constData(), text.size());
    const QJsonObject request = readObject(filter);
    EXPECT_EQ(request.keys(), (QStringList{"cmd", "params"}));
    const int at = text.lastIndexOf("\"cmd\":{") + 6;
    const QJsonObject command = QJsonDocument::fromJson(text.mid(at, text.lastIndexOf(",\"params\"") - at)).object();
    EXPECT_FALSE(command.isEmpty());
    EXPECT_EQ(request.value("cmd"), command);
    EXPECT_EQ(request.value("params"), (QJsonObject{{"protocol-set-version", 511}}));
}

TEST(JsonFilter, NamesTheParserMayReadInTwoWaysAreRefused)
{
    // The parser compares a name written plainly (UTF-8) with an escaped one (UTF-16) by
    // its own fallbacks. A document with such a name, repeated or not, at any depth,
    // gets the answer of a malformed one; elsewhere in strings these are only text.
    const std::string refused[] = {
        R"({"\ud800":1})", R"({"\udc00":1})", R"({"\ud83d":1,"b":2})", R"({"x\ud83dy":1})",
        R"({"\ud800\ud800":1})", R"({"\udc00\ud800":1})", R"({"\ud7bf\udfc3":1})",
        "{\"\xEF\xBF\xBD\":1}", R"({"\ufffd":1})", "{\"\xEF\xBB\xBF\":1,\"\":2}", R"({"a\ufeff":1})",
        std::string("{\"\0un\":1,\"\0\xC3\xA9\":2}", 17), R"({"\u0000":1})", R"({"\a":1})", R"({"\x":1})", R"({"\'":1})",
        "{\"\\\xC3\":1}", "{\"\\\xC3\xA9\":1}", "{\"\\\x7F\":1}", std::string("{\"\\\0\":1}", 8),
        // The repeats these hide from a filter that reads them one way.
        "{\"\\ud800\":[1],\"\xEF\xBF\xBD\":2}", "{\"\\\xC3\":[1],\"\\ud7bf\\udfc3\":2}",
        "{\"\\\xC3\":1,\"\\u00c3\":2}", R"({"a":[{"b":{"\a":1,"a":2}}]})",
        // Past the odd name the reading stops, with the repeats behind it.
        R"({"\a":1,"b":[1],"b":2})",
    };
    for (const std::string& doc : refused) {
        ControlServerJsonFilter filter;
        put(filter, doc + "{\"next\":1}");
        EXPECT_FALSE(filter.read()) << ::testing::PrintToString(doc);
        // Stuck, with what follows, until taken as the text of an error answer.
        EXPECT_FALSE(filter.read());
        const QString text = filter.takeAllPrintable();
        EXPECT_TRUE(text.startsWith("{\"") && text.endsWith("}{\"next\":1}")) << text.toStdString();
        put(filter, "{\"next\":1}");
        EXPECT_EQ(readObject(filter), (QJsonObject{{"next", 1}}));
    }

    const struct {
        std::string input;
        QJsonObject expected;
    } kept[] = {
        {R"({"a":"\ud800\a\ufffd","\ud83d\ude00":1,"\uD83D\uDE00":2})",
         {{"a", QString(QChar(0xD800)) + "a" + QChar(0xFFFD)}, {QStringLiteral("\U0001F600"), 2}}},
        {"{\"\xF4\x8F\xBF\xBF\":1,\"\\udbff\\udfff\":2,\"\xEF\xBF\xBF\":3,\"\\uffff\":4}",
         {{QStringLiteral("\U0010FFFF"), 2}, {QString(QChar(0xFFFF)), 4}}},
        {R"({"\"\\\/\b\f\n\r\t":1,"\u0022\u005c/\u0008\u000c\u000a\u000d\u0009":2})", {{"\"\\/\b\f\n\r\t", 2}}},
    };
    for (const auto& c : kept) {
        ControlServerJsonFilter filter;
        put(filter, c.input);
        EXPECT_EQ(readObject(filter), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(JsonFilter, DuplicateNamesReadAsTheParserReadsThem)
{
    // Objects whose members repeat names in every spelling, some of them damaged, must
    // come out exactly as Qt's parser alone reads them (or not at all, where it fails),
    // unless they hold a name it may read in two ways: those are refused.
    const std::vector<std::string> names = {
        R"("a")", R"("\u0061")", R"("b")", R"("\u0062")", "\"\xC3\xA9\"", R"("\u00e9")", R"("\u00c3")",
        R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"",
    };
    const std::vector<std::string> twoWays = {
        R"("\a")", R"("\ud800")", "\"\xEF\xBF\xBD\"", "\"\\\xC3\"", R"("\ud7bf\udfc3")",
    };
    std::mt19937 random(1812);
    bool holdsTwoWays = false;
    const auto pickName = [&] {
        const size_t k = random() % (names.size() + twoWays.size());
        if (k < names.size())
            return names[k];
        holdsTwoWays = true;
        return twoWays[k - names.size()];
    };
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        switch (random() % (depth > 3 ? 4 : 7)) {
        case 0: return "1";
        case 1: return R"("s")";
        case 2: return "[]";
        case 3: return "{}";
        case 4: {
            std::string text = "[";
            for (int i = int(random() % 3); i > 0; --i)
                text += value(depth + 1) + (i > 1 ? "," : "");
            return text + "]";
        }
        default: {
            std::string text = "{";
            for (int i = int(random() % 5); i > 0; --i)
                text += pickName() + ":" + value(depth + 1) + (i > 1 ? "," : "");
            return text + "}";
        }
        }
    };
    const std::string damage = ",:[]{}\"\\1 ";
    for (int round = 0; round < 5000; ++round) {
        holdsTwoWays = false;
        std::string doc = "{" + pickName() + ":" + value(1) + ",";
        doc += pickName() + ":" + value(1) + "}";
        const bool damaged = random() % 4 == 0;
        if (damaged) {
            const size_t at = random() % doc.size();
            if (random() % 2)
                doc.erase(at, 1);
            else
                doc[at] = damage[random() % damage.size()];
        }
        const std::string shown = ::testing::PrintToString(doc);

        ControlServerJsonFilter filter;
        put(filter, doc);
        const auto got = filter.read();
        WholeBufferSplitter reference;
        reference.write(doc.data(), int(doc.size()));
        const auto expected = reference.read();
        if (damaged)
            ASSERT_TRUE(!got || got == expected) << shown;  // the damage may make or unmake an odd name
        else if (holdsTwoWays)
            ASSERT_FALSE(got) << shown;
        else
            ASSERT_EQ(got, expected) << shown;
    }
}
