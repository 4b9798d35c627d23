#include "control-server-json-filter.h"

#include <algorithm>
#include <cstring>

#include <QByteArray>
#include <QChar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "json-overridden-members.h"
#include "plog/Log.h"
#include "reused-buffers.h"
#include "utils.h"

namespace {

// A connection keeps a buffer this large between documents; a larger one, which only a
// large document needs, goes to its thread's spare once the connection's documents are
// taken, for the next large document of any connection, so idle connections hold little
// and a large document does not fault in fresh pages each time.
constexpr size_t keptCapacity = 64 << 10;

std::vector<char>& spareBuffer()
{
    thread_local std::vector<char> spare;
    return spare;
}

// What may sit between documents: the parser's white space, and NUL, which some peers
// put after each request.
bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

} // namespace

void releaseSpareInput()
{
    spareBuffer() = std::vector<char>();
}

void ControlServerJsonFilter::write(const char* data, int size)
{
    if (!data)
        return;
    writeFrom(size, [data](char* to, qint64 n) {
        std::memcpy(to, data, size_t(n));
        return n;
    });
}

char* ControlServerJsonFilter::makeRoom(int size)
{
    // Keep the vector from growing forever at its front: drop what was taken once it is
    // the larger part of the buffer.
    if (start > 0 && start >= pendingSize()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        scanPos -= start;
        docBegin -= start;
        docEnd -= start;
        start = 0;
    }
    const size_t need = buffer.size() + size_t(size);
    if (need > buffer.capacity()) {
        std::vector<char>& spare = spareBuffer();
        if (spare.capacity() >= need) {
            spare.assign(buffer.begin(), buffer.end());
            buffer.swap(spare);
            spare = std::vector<char>();
        } else {
            buffer.reserve(std::max(need, 2 * buffer.capacity()));
        }
    }
    buffer.resize(need);
    return buffer.data() + need - size_t(size);
}

bool ControlServerJsonFilter::hasData() const
{
    return pendingSize() > 0;
}

bool ControlServerJsonFilter::overflowed() const
{
    return pendingSize() > static_cast<size_t>(maxBufferedBytes);
}

void ControlServerJsonFilter::resetScan()
{
    scanPos = start;
    docBegin = start;
    docEnd = start;
    depth = 0;
    inDocument = false;
    inString = false;
    escaped = false;
    stuck = false;
}

void ControlServerJsonFilter::clear()
{
    buffer.clear();
    if (buffer.capacity() > keptCapacity) {
        std::vector<char>& spare = spareBuffer();
        if (buffer.capacity() > spare.capacity())
            buffer.swap(spare);
        buffer = std::vector<char>();
    }
    start = 0;
    resetScan();
}

void ControlServerJsonFilter::consume(size_t end)
{
    while (end < buffer.size() && isSeparator(buffer[end]))
        ++end;
    if (end >= buffer.size()) {
        clear();
        return;
    }
    start = end;
    resetScan();
}

bool ControlServerJsonFilter::scanForDocumentEnd()
{
    // Qt's parser skips a UTF-8 byte-order mark that opens its input, when anything
    // follows it; so must the scanner, or such a document would never come out.
    if (!inDocument && scanPos == start) {
        static constexpr char bom[] = {'\xEF', '\xBB', '\xBF'};
        const size_t n = std::min(pendingSize(), sizeof bom);
        if (n > 0 && std::equal(bom, bom + n, buffer.begin() + static_cast<std::ptrdiff_t>(start))) {
            if (pendingSize() <= sizeof bom)
                return false;
            scanPos += sizeof bom;
        }
    }
    for (; scanPos < buffer.size(); ++scanPos) {
        if (inDocument && scanPos - docBegin >= size_t(maxBufferedBytes)) {
            // Too long to be a request: refused before it is parsed, however it arrived.
            stuck = true;
            return false;
        }
        const char c = buffer[scanPos];
        if (!inDocument) {
            if (isSeparator(c))
                continue;
            if (c != '{' && c != '[') {
                // Not a document the parser would accept; nothing behind it can come out.
                stuck = true;
                return false;
            }
            inDocument = true;
            docBegin = scanPos;
            depth = 1;
            containers = 1;
            separators = 0;
            continue;
        }
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
            if (++containers > maxContainers) {
                // Refused before it is parsed; it blocks what follows until the time-out.
                stuck = true;
                return false;
            }
        } else if (c == ',') {
            if (++separators > maxSeparators) {
                // Refused before it is parsed, like too many containers.
                stuck = true;
                return false;
            }
        } else if ((c == '}' || c == ']') && --depth == 0) {
            docEnd = ++scanPos;
            return true;
        }
    }
    return false;
}

std::optional<QJsonValue> ControlServerJsonFilter::read()
{
    if (!hasData() || stuck || !scanForDocumentEnd())
        return std::nullopt;

    const std::optional<QByteArray> text =
        withoutOverriddenMembers(buffer.data() + docBegin, docEnd - docBegin, size_t(maxDepth));
    QJsonParseError error{};
    const QJsonDocument doc = text ? QJsonDocument::fromJson(*text, &error) : QJsonDocument();
    if (!text || error.error != QJsonParseError::NoError) {
        // Malformed or too deep: it blocks everything behind it until the parse time-out
        // takes it.
        stuck = true;
        return std::nullopt;
    }
    consume(docEnd);

    if (doc.isObject())
        return QJsonValue(doc.object());
    if (doc.isArray())
        return QJsonValue(doc.array());
    LOGE << "Unexpected JSON-document!";
    return std::nullopt;
}

QString ControlServerJsonFilter::takeAllPrintable(int maxChars)
{
    const char* data = buffer.data() + start;
    const size_t size = pendingSize();
    if (isWhitespaceOnly(data, size))
        return QString();
    const QString text = printable(data, size, maxChars);
    clear();
    return text;
}

QString ControlServerJsonFilter::printable(const char* data, size_t size, int maxChars)
{
    QString text;
    text.reserve(static_cast<int>(maxChars >= 0 ? std::min(size, static_cast<size_t>(maxChars)) : size));
    for (size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        const QChar ch = QChar::fromLatin1(static_cast<char>(b));
        const int width = ch.isPrint() ? 1 : 4;
        if (maxChars >= 0 && text.size() + width > maxChars)
            break;
        if (width == 1) {
            text.append(ch);
        } else {
            text.append(QStringLiteral("0x"));
            if (b < 16)
                text.append(QLatin1Char('0'));
            text.append(QString::number(b, 16).toUpper());
        }
    }
    return text;
}
