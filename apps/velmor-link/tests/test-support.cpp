#include "test-support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

void drainDatagrams(QUdpSocket& socket, std::string& out, std::vector<qint64>* sizes)
{
    while (socket.hasPendingDatagrams()) {
        QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
        const qint64 size = socket.readDatagram(datagram.data(), datagram.size());
        if (size < 0)
            continue;
        out.append(datagram.constData(), size_t(size));
        if (sizes)
            sizes->push_back(size);
    }
}

QJsonObject probe(const QString& path, const QStringList& extraArgs)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", QStringList{"-v", "error", "-count_frames", "-show_streams", "-show_format", "-of",
                                         "json"} + extraArgs + QStringList{path});
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

QJsonObject firstStream(const QJsonObject& probed)
{
    return probed["streams"].toArray().at(0).toObject();
}

QString decodeErrors(const QString& path, const QStringList& inputArgs)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-nostdin", "-v", "error"} + inputArgs + QStringList{"-i", path, "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000))
        return "ffmpeg did not finish";
    return QString::fromLocal8Bit(ffmpeg.readAllStandardError()) +
           (ffmpeg.exitCode() != 0 ? QString("exit code %1").arg(ffmpeg.exitCode()) : QString());
}

QString writeTemp(const QString& name, const std::string& bytes)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes.data(), qint64(bytes.size()));
    return path;
}

namespace {

const std::string kSps("\x00\x00\x00\x01\x67", 5);
const std::string kDelimiter("\x00\x00\x00\x01\x09\xf0", 6);
constexpr size_t kTsPacket = 188;

} // namespace

std::string h264FromFirstKeyFrame(const std::string& h264)
{
    const auto at = h264.find(kSps);
    return at == std::string::npos ? std::string() : h264.substr(at);
}

std::string tsFromFirstKeyFrame(const std::string& ts)
{
    size_t sync = 0;
    while (sync + 2 * kTsPacket < ts.size() &&
           !(ts[sync] == 0x47 && ts[sync + kTsPacket] == 0x47 && ts[sync + 2 * kTsPacket] == 0x47))
        ++sync;
    const auto sps = ts.find(kSps, sync);
    if (sps == std::string::npos)
        return {};
    for (size_t packet = sync + (sps - sync) / kTsPacket * kTsPacket;; packet -= kTsPacket) {
        const int pid = ((uint8_t(ts[packet + 1]) & 0x1f) << 8) | uint8_t(ts[packet + 2]);
        if (pid == 0)
            return ts.substr(packet);
        if (packet < sync + kTsPacket)
            return {};
    }
}

std::string h264BeforeTrailingDelimiter(const std::string& h264)
{
    const size_t n = kDelimiter.size();
    const bool endsWithIt = h264.size() >= n && h264.compare(h264.size() - n, n, kDelimiter) == 0;
    return endsWithIt ? h264.substr(0, h264.size() - n) : h264;
}

QString run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

} // namespace testsupport
