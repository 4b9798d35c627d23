/*
 * Checks the text formatter's line layout and the helpers behind it. Each layout case runs on a
 * new thread, which sets a thread-number base and an indent and then formats a record with fixed
 * timings, so the thread block and indent belong to that thread alone. Other tests check the empty
 * header, the function names cut from compiler signatures, and escapeControlChars with and without
 * a byte bound.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "util-ex.h"
#include "plog/Formatters/TxtFormatter2.h"

namespace {

// expectedTimes is the text before the thread block: indent, timing bracket and severity.
struct Case {
    plog::Severity severity;
    uint64_t sinceStart, sinceLast, inScope;
    int indent;
    std::string message;
    std::string expected; // after the thread block
    std::string expectedTimes;
};

// A new thread starts with a fresh thread number and indent; both indent and base are undone
// before it ends. threadBlock receives "[#n] " with n the thread number plus base.
std::string formatOnFreshThread(const Case& c, int base, std::string& threadBlock)
{
    std::string line;
    std::thread([&] {
        UtilEx::setThreadNumberBase(base);
        for (int i = 0; i < c.indent; ++i)
            UtilEx::changeIndent(+1);
        plog::Record record(c.severity, "void Controller::handle_streamStart2(int, const char*) const", 179,
                            __FILE__, nullptr, 0);
        record << c.message;
        record.setTimings(c.sinceStart, c.sinceLast, c.inScope);
        line = plog::TxtFormatter2::format(record);
        threadBlock = "[#" + std::to_string(UtilEx::getThreadNumber() + base) + "] ";
        for (int i = 0; i < c.indent; ++i)
            UtilEx::changeIndent(-1);
        UtilEx::setThreadNumberBase(0);
    }).join();
    return line;
}

} // namespace

TEST(TxtFormatter2, LineLayout)
{
    // Times are milliseconds: 1234 since start shows as 1.234. A gap of 3000 shows as +3000 and
    // 3001 as max, and zero leaves a field blank. Each indent level adds two spaces before the
    // bracket, and severity names are padded to five characters.
    const Case cases[] = {
        {plog::info, 1234, 12, 12, 0, "Logger synchronized (local)", "Logger synchronized (local)\n",
         "[ 1.234 +12  t+12 ] INFO  "},
        {plog::warning, 61007, 0, 0, 0, "m", "m\n", "[61.007           ] WARN  "},
        {plog::error, 7300, 3000, 3001, 1, "x", "x\n", "  [ 7.300 +3000  max ] ERROR "},
        {plog::debug, 100000, 3001, 5, 2, "", "\n", "    [100.000 max  t+5  ] DEBUG "},
        {plog::verbose, 5, 5, 0, 0, "a b", "a b\n", "[ 0.005 +5        ] VERB  "},
        {plog::fatal, 999, 0, 1000, 0, "f", "f\n", "[ 0.999      t+1000] FATAL "},
        {plog::none, 0, 0, 0, 0, "n", "n\n", "[ 0.000           ] NONE  "},
    };
    for (const Case& c : cases) {
        std::string threadBlock;
        const std::string line = formatOnFreshThread(c, 0, threadBlock);
        EXPECT_EQ(line, c.expectedTimes + threadBlock + "[Controller::handle_streamStart2@179] " + c.expected)
            << "message " << c.message;
    }
}

TEST(TxtFormatter2, ThreadNumberBaseAndEmptyHeader)
{
    std::string threadBlock;
    const std::string line = formatOnFreshThread({plog::info, 0, 0, 0, 0, "", "\n", ""}, 100, threadBlock);
    // threadBlock is "[#n] ", so the number starts at offset 2; a value above 100 shows that the
    // base was added.
    const int number = std::stoi(threadBlock.substr(2));
    EXPECT_GT(number, 100);
    EXPECT_NE(line.find(threadBlock), std::string::npos);
    EXPECT_EQ(plog::TxtFormatter2::header(), "");
}

TEST(TxtFormatter2, FunctionNames)
{
    // Return types, parameters, qualifiers, template notes, lambda suffixes and
    // anonymous-namespace prefixes are dropped; operator names keep their symbol.
    const std::pair<const char*, const char*> cases[] = {
        {"void Controller::handle_streamStart2(CSContextPtr, const QJsonValue&)", "Controller::handle_streamStart2"},
        {"Controller::Controller(QObject*)", "Controller::Controller"},
        {"static std::map<int, std::string> ns::A<B>::make(int) const", "ns::A<B>::make"},
        {"std::function<void(int)> Foo::handler()", "Foo::handler"},
        {"VeStreamer::start()::<lambda()>", "VeStreamer::start"},
        {"int main(int, char**)", "main"},
        {"const char* Foo::name() const", "Foo::name"},
        {"void {anonymous}::ShutdownRequest::request(int)", "ShutdownRequest::request"},
        {"void (anonymous namespace)::ShutdownRequest::request(int)", "ShutdownRequest::request"},
        {"auto (anonymous namespace)::A::b()::(lambda at x.cpp:3:5)::operator()() const", "A::b"},
        {"void Foo::operator()(int)", "Foo::operator()"},
        {"{anonymous}::S::operator()()::<lambda()>", "S::operator()"},
        {"bool Foo::operator<(const Foo&) const", "Foo::operator<"},
        {"std::ostream& operator<<(std::ostream&, const Foo&)", "operator<<"},
        {"Foo::operator bool() const", "Foo::operator bool"},
        {"T* Ptr<T>::operator->() [with T = int]", "Ptr<T>::operator->"},
    };
    for (const auto& [pretty, expected] : cases)
        EXPECT_EQ(plog::util::processFuncName(pretty), expected) << pretty;
}

TEST(UtilEx, EscapeControlChars)
{
    // The explicit length 14 keeps the embedded NUL, where a plain literal would end. The
    // backslash is doubled so that it cannot be read as the start of an escape.
    EXPECT_EQ(UtilEx::escapeControlChars(std::string("a\nb\r\x1B[31m\t\x7F\\\0z", 14)),
              "a\\nb\\r\\x1B[31m\\t\\x7F\\\\\\x00z");
    EXPECT_EQ(UtilEx::escapeControlChars("caf\xC3\xA9"), "caf\xC3\xA9");
    // C1 controls: U+009B opens an escape sequence on terminals just as ESC [ does; their
    // single-byte forms, and any other byte that is not UTF-8, are shown as bytes.
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"\xC2\x9B" "31m", "\\u009B31m"},
        {"a\xC2\x80\xC2\x9F", "a\\u0080\\u009F"},
        {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x9B" "31m", "\\x9B31m"},
        {"caf\xE9", "caf\\xE9"},
        {"\xE2\x82", "\\xE2\\x82"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xC0\xAF", "\\xC0\\xAF"},
        // Characters that reverse what follows or break the line in a viewer; their
        // neighbours (U+200D, U+2027, U+202F, U+2065, U+206A) stay as they are.
        {"a\xE2\x80\xAE" "b\xE2\x80\xA8" "c\xE2\x80\xA9", "a\\u202Eb\\u2028c\\u2029"},
        {"\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\u200E\\u200F\\u202A\\u2066\\u2069"},
        {"\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        // The Arabic letter mark is one too, in two bytes; U+061B and U+061D are not.
        {"a\xD8\x9C" "b", "a\\u061Cb"},
        {"\xD8\x9B\xD8\x9D", "\xD8\x9B\xD8\x9D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UtilEx::escapeControlChars(c.text), c.logged) << c.text;
}

TEST(UtilEx, EscapedTextIsCutAfterTheBound)
{
    const std::string a1024(1024, 'a');
    const struct {
        std::string text;
        size_t maxBytes;
        std::string logged;
    } cases[] = {
        {a1024, 1024, a1024},
        {a1024 + "b", 1024, a1024 + "... (1 bytes left out)"},
        // An escape or a UTF-8 character is never split; the bound counts the bytes written.
        {"abc\ndef", 4, "abc... (4 bytes left out)"},
        {"abc\ndef", 5, "abc\\n... (3 bytes left out)"},
        {"ab\x01", 5, "ab... (1 bytes left out)"},
        {"a\xC2\x9B" "b", 6, "a... (3 bytes left out)"},
        {"a\xE2\x80\xAE" "b", 6, "a... (4 bytes left out)"},
        {"a\xE2\x80\xAE" "b", 7, "a\\u202E... (1 bytes left out)"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA9... (8 bytes left out)"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80... (1 bytes left out)"},
        {"", 0, ""},
        {"x", 0, "... (1 bytes left out)"},
    };
    // The bound counts bytes written, and each unit goes in whole. For "abc\ndef" at 4, the 2-byte
    // "\n" escape would make 5, so only "abc" is kept and 4 input bytes are left out. At 5 the
    // escape fits and 3 are left out.
    for (const auto& c : cases)
        EXPECT_EQ(UtilEx::escapeControlChars(c.text, c.maxBytes), c.logged) << c.text;

    // The default bound: a megabyte from a peer costs about a kilobyte, whichever
    // characters it is made of.
    const std::string escapes = UtilEx::escapeControlChars(std::string(1000000, '\x01'));
    // 256 four-byte escapes fill the default 1024 bytes, and 1000000 - 256 = 999744 input bytes
    // are left out.
    std::string expected;
    for (int i = 0; i < 256; ++i)
        expected += "\\x01";
    EXPECT_EQ(escapes, expected + "... (999744 bytes left out)");
    // 1100 four-byte characters make 4400 bytes; 256 of them fill 1024 bytes, and 4400 - 1024 =
    // 3376 bytes are left out.
    std::string emoji;
    for (int i = 0; i < 1100; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(UtilEx::escapeControlChars(emoji), emoji.substr(0, 1024) + "... (3376 bytes left out)");
}
