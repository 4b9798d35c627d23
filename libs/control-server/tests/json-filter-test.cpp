#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>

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
    ControlServerJsonFilter filter;
    const std::string big(ControlServerJsonFilter::maxBufferedBytes, ' ');
    put(filter, "{\"a\":\"");
    put(filter, big);
    EXPECT_FALSE(filter.read());
    EXPECT_TRUE(filter.overflowed());
    const QString text = filter.takeAllPrintable(ControlServerJsonFilter::maxEchoedBytes);
    EXPECT_EQ(text.size(), ControlServerJsonFilter::maxEchoedBytes);
    EXPECT_TRUE(text.startsWith("{\"a\":\""));
    EXPECT_FALSE(filter.hasData());
    EXPECT_FALSE(filter.overflowed());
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
