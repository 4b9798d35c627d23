#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <QJsonValue>
#include <QString>

// Cuts one connection's byte stream into complete JSON documents (objects or arrays),
// oldest first. Qt's parser decides what a document is; a light bracket scanner only
// decides when a parse is worth trying, so bytes that trickle in one at a time cost a
// single parse per document instead of one per arrival. Owned by its connection's
// context and used on that context's (main) thread only; the filters of a thread share
// one spare buffer for large documents (releaseSpareInput hands it back).
class ControlServerJsonFilter {
public:
    // A device's largest request (its input mappings) takes tens of KB: this leaves ten
    // times that and more. A document longer than this, or more than this many bytes
    // waiting without a whole document, is answered as unparsable and dropped, so a peer
    // can neither make the buffer grow without bound nor make one document cost the main
    // thread more than a few tens of milliseconds to parse and answer.
    static constexpr int maxBufferedBytes = 512 << 10;
    // How many characters of dropped input are echoed back in an error answer.
    static constexpr int maxEchoedChars = 1024;
    // Device requests nest a few levels (request, params, mappings, mapping, reaction).
    // A deeper document is refused like a malformed one: every answer echoes its request
    // indented, four spaces more per level, so what a deep one would cost grows with the
    // square of its depth.
    static constexpr int maxDepth = 16;
    // A device's request holds a few dozen objects and arrays. Each costs the parser an
    // allocation of its own, so a megabyte of them takes a tenth of a second and more to
    // parse; a document with more than this many is refused like a malformed one.
    static constexpr int maxContainers = 4096;
    // A device's largest request, its mappings, holds a few hundred members and elements:
    // even one that gave each of the 19 buttons every action code would hold about 2,200.
    // Each costs the parser and the writer of the answer a value of its own (a sorted
    // member name, a number written back), so a document of as many tiny values as half a
    // megabyte holds would take the main thread a tenth of a second and more. A document
    // with more separating commas than this is refused like a malformed one.
    static constexpr int maxSeparators = 8192;

    void write(const char* data, int size);
    // Appends the `size` bytes that `read(char* to, qint64 size)` puts in place (a socket's
    // read, straight into the buffer) and returns what it returned; a short read keeps
    // only what it put.
    template <typename Read>
    qint64 writeFrom(int size, Read&& read);

    // The next complete document, or empty when none is buffered (incomplete, or stuck
    // behind malformed, too deeply nested or too long input). White space and NUL bytes between
    // documents are skipped.
    std::optional<QJsonValue> read();

    // True while any byte is buffered, blank ones included.
    bool hasData() const;

    // More than maxBufferedBytes are waiting to be parsed.
    bool overflowed() const;
    // How many bytes are waiting, complete documents included.
    size_t bufferedBytes() const { return pendingSize(); }

    // The buffered bytes as printable text (non-printable bytes as 0xNN) and the buffer
    // emptied; an empty text and the buffer kept when it holds only NUL, space, CR and LF.
    // With maxChars >= 0 the text is cut to at most that many characters (a 0xNN takes
    // four), but all bytes are dropped.
    QString takeAllPrintable(int maxChars = -1);

    // `size` bytes as printable text (non-printable bytes as 0xNN), cut as above.
    static QString printable(const char* data, size_t size, int maxChars = -1);

    // Empties the buffer; one larger than a device's requests need goes to the thread's spare.
    void clear();

private:
    size_t pendingSize() const { return buffer.size() - start; }
    // Room for `size` more bytes at the end of the buffer.
    char* makeRoom(int size);
    void resetScan();
    void consume(size_t end);
    // Advances the scanner; true when a whole top-level value ends at docEnd.
    bool scanForDocumentEnd();

    std::vector<char> buffer;
    size_t start = 0;          // bytes before this were already taken out

    // Scanner state over buffer[start, buffer.size()).
    size_t scanPos = 0;
    size_t docBegin = 0;
    size_t docEnd = 0;
    int depth = 0;
    int containers = 0;       // objects and arrays opened in the document so far
    int separators = 0;       // commas between members and elements so far
    bool inDocument = false;
    bool inString = false;
    bool escaped = false;
    bool stuck = false;        // the parser refused what is buffered; only takeAllPrintable clears it
};

template <typename Read>
qint64 ControlServerJsonFilter::writeFrom(int size, Read&& read)
{
    if (size <= 0)
        return 0;
    char* to = makeRoom(size);
    const qint64 got = read(to, qint64(size));
    buffer.resize(buffer.size() - size_t(size) + size_t(std::clamp<qint64>(got, 0, size)));
    return got;
}
