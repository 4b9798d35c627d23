#include "test-support.h"

#include <algorithm>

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

namespace {

// The first payload byte of the packet at `at`, or the packet's end.
size_t tsPayload(const std::string& ts, size_t at)
{
    const int adaptation = (uint8_t(ts[at + 3]) >> 4) & 3;
    size_t payload = at + 4;
    if (adaptation >= 2)
        payload += 1 + uint8_t(ts[at + 4]);
    return std::min(payload, at + kTsPacket);
}

bool tsOpensPes(const std::string& ts, size_t at)
{
    if (!(uint8_t(ts[at + 1]) & 0x40))
        return false;
    const size_t payload = tsPayload(ts, at);
    return payload + 3 <= at + kTsPacket && ts.compare(payload, 3, std::string("\x00\x00\x01", 3)) == 0;
}

// Where a stream that a client joined mid-way becomes decodable: the table packet (PID 0)
// before its first SPS; npos when there is no key frame.
size_t tsFirstKeyFrame(const std::string& ts)
{
    size_t sync = 0;
    while (sync + 2 * kTsPacket < ts.size() &&
           !(ts[sync] == 0x47 && ts[sync + kTsPacket] == 0x47 && ts[sync + 2 * kTsPacket] == 0x47))
        ++sync;
    const auto sps = ts.find(kSps, sync);
    if (sps == std::string::npos)
        return std::string::npos;
    for (size_t packet = sync + (sps - sync) / kTsPacket * kTsPacket;; packet -= kTsPacket) {
        const int pid = ((uint8_t(ts[packet + 1]) & 0x1f) << 8) | uint8_t(ts[packet + 2]);
        if (pid == 0)
            return packet;
        if (packet < sync + kTsPacket)
            return std::string::npos;
    }
}

} // namespace

std::string tsJoinProblem(const std::string& ts)
{
    if (ts.size() < kTsPacket)
        return "less than a packet: " + std::to_string(ts.size()) + " bytes";
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        if (ts[at] != 0x47)
            return "no sync byte at " + std::to_string(at);
    }
    if (!(uint8_t(ts[1]) & 0x40))
        return "the first packet continues a table or PES that began before it";
    const int pid = ((uint8_t(ts[1]) & 0x1f) << 8) | uint8_t(ts[2]);
    if (pid != 0 && pid != 0x11 && pid != 0x1000 && !tsOpensPes(ts, 0))
        return "the first packet (PID " + std::to_string(pid) + ") opens no PES";
    return {};
}

std::string tsToProbe(const std::string& ts)
{
    const size_t first = tsFirstKeyFrame(ts);
    if (first == std::string::npos)
        return {};
    // Whole packets from the key frame on, searched from the end for the last one that
    // opens a PES.
    for (size_t at = first + (ts.size() - first) / kTsPacket * kTsPacket; at >= first + kTsPacket;) {
        at -= kTsPacket;
        if (ts[at] == 0x47 && tsOpensPes(ts, at))
            return ts.substr(first, at - first);
    }
    return {};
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
