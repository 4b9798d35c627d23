#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_WHOLE_BUFFER_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_WHOLE_BUFFER_LSAN 1
#endif
#ifdef VELMOR_WHOLE_BUFFER_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// The plain way to cut a stream into documents: hand the whole buffer to Qt's parser at
// every read and split where it reports garbage after the first document. Slow for input
// that trickles in, but obviously right; ControlServerJsonFilter must find exactly the
// same documents and leave exactly the same bytes (NUL aside, which it skips between
// documents and this one does not). Qt's parser mishandles a name repeated in one object
// (it keeps memory, and in an object of more than sixteen members keeps the wrong member);
// here that is not a fault of the code under test, so such memory is not reported, and
// repeatedNames() tells when the value read is not to be trusted.
class WholeBufferSplitter {
public:
    void write(const char* data, int size) { buffer.append(data, size); }

    std::optional<QJsonValue> read()
    {
#ifdef VELMOR_WHOLE_BUFFER_LSAN
        __lsan::ScopedDisabler leaksIgnored;
#endif
        if (buffer.isEmpty())
            return std::nullopt;
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(buffer, &error);
        QByteArray text;
        if (error.error == QJsonParseError::GarbageAtEnd) {
            QJsonParseError again{};
            text = buffer.left(error.offset);
            doc = QJsonDocument::fromJson(text, &again);
            if (again.error != QJsonParseError::NoError)
                return std::nullopt;
            buffer.remove(0, error.offset);
        } else if (error.error == QJsonParseError::NoError) {
            text = buffer;
            buffer.clear();
        } else {
            return std::nullopt;
        }
        lastText = text;
        // Every name the text holds became a member, unless one object repeats it.
        lastHadRepeatedNames = nameCount(text) != memberCount(doc.isObject() ? QJsonValue(doc.object())
                                                                             : QJsonValue(doc.array()));
        if (doc.isObject())
            return QJsonValue(doc.object());
        if (doc.isArray())
            return QJsonValue(doc.array());
        return std::nullopt;
    }

    const QByteArray& leftover() const { return buffer; }

    // The document last read repeats a name inside one of its objects.
    bool repeatedNames() const { return lastHadRepeatedNames; }

    // The text of the document last read.
    const QByteArray& lastDocument() const { return lastText; }

    // In a valid document a string is a member name exactly when a colon follows it.
    static int nameCount(const QByteArray& text)
    {
        static const QRegularExpression string(QStringLiteral(R"("(?:[^"\\]|\\.)*"([ \t\r\n]*:)?)"));
        int names = 0;
        for (auto it = string.globalMatch(QString::fromUtf8(text.constData(), text.size())); it.hasNext();)
            names += it.next().capturedLength(1) > 0 ? 1 : 0;
        return names;
    }

    // Members of every object in `value`.
    static int memberCount(const QJsonValue& value)
    {
        int members = 0;
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            members += object.size();
            for (auto it = object.begin(); it != object.end(); ++it)
                members += memberCount(it.value());
        } else if (value.isArray()) {
            for (const QJsonValue& element : value.toArray())
                members += memberCount(element);
        }
        return members;
    }

private:
    QByteArray buffer;
    QByteArray lastText;
    bool lastHadRepeatedNames = false;
};
