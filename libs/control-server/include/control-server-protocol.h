#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "log-throttle.h"

// One line that a control connection's peer can cause, "#<id> <text>", then what is
// streamed after the macro: `text` is also the kind its throttle counts.
#define LOGI_PEER(protocol, text) PLOG_DUE_(1, plog::info, (protocol)->line(plog::info, text))
#define LOGW_PEER(protocol, text) PLOG_DUE_(1, plog::warning, (protocol)->line(plog::warning, text))

// Outcome of checking a command's "params" against the names and types it expects.
struct ParamsCheckResult {
    QList<QString> unexpected;
    QList<QString> missing;
    QList<QString> wrongType;
    bool paramsMissing = false;
    bool paramsNotObject = false;

    bool ok() const;
    QString toString() const;
};

// Reads the requests of one control connection and writes its answers and
// notifications as indented JSON through `response`. Owned by its connection context;
// lives on the main thread, and every command handler answers inside the emission.
class ControlServerProtocol : public QObject {
    Q_OBJECT

public:
    // An answer echoes its request, indented; one that would be longer than this is not
    // built: a short "REQ_WR" answer that echoes the request's printable text, cut, goes
    // in its place. A device's answers are hundreds of bytes; this bound keeps what one
    // request costs the main thread to a few milliseconds.
    static constexpr qint64 maxAnswerBytes = 1 << 20;
    // Once handled, a request is kept for later answers; a parsed request costs dozens of
    // times its text, so one larger than this is kept as its compact text.
    static constexpr qint64 maxKeptTreeBytes = 1024;

    ControlServerProtocol();
    ~ControlServerProtocol() override;

    void setId(int id);

    // One complete document (object or array) from the stream splitter.
    void handle(const QJsonValue& msg);

    // An empty request means the request being handled (the last one received).
    void answer(const QString& status, const QJsonValue& response,
                const std::optional<QJsonValue>& request = std::nullopt);
    void answerError(const QString& status, const QString& msg, const QJsonValue& details = QJsonValue(),
                     const std::optional<QJsonValue>& request = std::nullopt);
    void notify(const QString& notification, const QJsonValue& params = QJsonValue());

    // True for an acknowledgement of a notification ({"response": "OK", ...}).
    bool handleNotificationResponse(const QJsonValue& msg);

    // The bytes the request last handled holds, kept for later answers as its compact text.
    qint64 heldBytes() const;

    // The throttle of the lines that this connection's peer can cause, shared with the
    // server's other connections, and the host it counts them against. Until then the
    // connection has one of its own.
    void shareLineThrottles(std::shared_ptr<PeerLogThrottles> throttles, std::string host);
    // A line that this connection's peer can cause, at `severity` on the control logger,
    // when due now (PeerLogThrottles::line, one throttle per kind, a text of the code's
    // own): it starts "#<id> <kind>". Write it with LOGI_PEER / LOGW_PEER.
    std::optional<plog::DueLine> line(plog::Severity severity, std::string_view kind);
    // The same for a line of the application's logger, which starts with `kind` alone.
    std::optional<plog::DueLine> appLine(plog::Severity severity, std::string_view kind);

    static bool isEmptyParams(const QJsonValue& value);
    static ParamsCheckResult checkParams(const QJsonValue& value, const QMap<QString, QJsonValue::Type>& expected);

signals:
    void response(QByteArray msg);
    void ping();
    void getSwVersion();
    void getProtocolVersions();
    void setProtocolVersion(double version);
    void getProtocolVersion();
    void setStreamSettings(QJsonValue params);
    void streamStart1();
    void streamStart2(QJsonValue params);
    void streamStop();
    void overrideControl();
    void setUserInputMappings(QJsonValue params);

private:
    void dispatch(const QJsonValue& msg);
    void emitObject(const QJsonObject& object);
    void answerTooLong(const QJsonValue& source);
    // The request being answered by default: the tree while it is handled, else the kept one.
    QJsonValue current() const;

    // The tree of the request being handled; once handled only its text stays.
    std::optional<QJsonValue> currentRequest;
    // Qt's compact text of the request being answered by default: what its answers echo,
    // indented; before any request, null.
    QByteArray keptRequest = QByteArrayLiteral("null");
    int id = 0;
    std::shared_ptr<PeerLogThrottles> lines;
    std::string host;
};
