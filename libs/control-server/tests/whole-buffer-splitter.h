#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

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
// documents and this one does not). Qt's parser keeps the memory of an array or object
// member that a later member of the same name overrides; here that is not a fault of the
// code under test, so such memory is not reported.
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
        if (error.error == QJsonParseError::GarbageAtEnd) {
            QJsonParseError again{};
            doc = QJsonDocument::fromJson(buffer.left(error.offset), &again);
            if (again.error != QJsonParseError::NoError)
                return std::nullopt;
            buffer.remove(0, error.offset);
        } else if (error.error == QJsonParseError::NoError) {
            buffer.clear();
        } else {
            return std::nullopt;
        }
        if (doc.isObject())
            return QJsonValue(doc.object());
        if (doc.isArray())
            return QJsonValue(doc.array());
        return std::nullopt;
    }

    const QByteArray& leftover() const { return buffer; }

private:
    QByteArray buffer;
};
