#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

#include "qt-test-loop.h"
#include "qt-test-ports.h"

// Event-loop and media helpers shared by the stream tests.
// Threads: everything on the test's main thread, which owns the QCoreApplication.
namespace testsupport {

inline void ensureApp()
{
    QtTestLoop::app();
}

// Runs the event loop until `done` holds (true) or the generous bound passes (false).
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000))
{
    return QtTestLoop::waitFor(done, int(bound.count()));
}

inline void pumpFor(std::chrono::milliseconds span)
{
    QtTestLoop::settle(int(span.count()));
}

// Appends every waiting datagram to `out` (and its size to `sizes` when given).
void drainDatagrams(QUdpSocket& socket, std::string& out, std::vector<qint64>* sizes = nullptr);

using QtTestLoop::freeTcpPort;

// `ffprobe -show_streams -show_format -count_frames` of a file, as JSON; an empty
// object when ffprobe fails.
QJsonObject probe(const QString& path, const QStringList& extraArgs = {});
// The first stream of a probe's result.
QJsonObject firstStream(const QJsonObject& probed);
// What `ffmpeg -v error` prints while decoding the whole file (empty: clean decode).
QString decodeErrors(const QString& path, const QStringList& inputArgs = {});
// Writes bytes to a new file in a private temporary folder and returns its path.
QString writeTemp(const QString& name, const std::string& bytes);

// A client that joins a stream mid-way sees frames that refer to a key frame it never
// got. This cuts received Annex B bytes at their first key frame (the first SPS); empty
// when there is none.
std::string h264FromFirstKeyFrame(const std::string& h264);
// A client that joins a transport stream late gets it from a packet boundary on: a sync
// byte at every 188th byte and a first packet that opens a table or a PES. Empty when so,
// else what is wrong.
std::string tsJoinProblem(const std::string& ts);
// A received transport stream as a decoder can take it: from the table packet (PID 0) that
// precedes its first key frame, up to the start of the PES of its last frame, since reading
// stopped at some moment, maybe inside a frame (and a last packet may be cut short). Empty
// when there is no key frame, or no frame after it.
std::string tsToProbe(const std::string& ts);
// ffprobe takes a transport stream of a dozen small packets for a program stream: a
// capture to probe holds at least this many bytes.
inline constexpr size_t kEnoughTsToProbe = 100 * 188;
// Every frame on the video port ends with the delimiter that opens the next one, so a
// stream that stopped between frames ends with a delimiter and no picture, which a
// decoder reports as an error. This cuts the stream before that last delimiter (the
// stream as it is when it does not end with one).
std::string h264BeforeTrailingDelimiter(const std::string& h264);

// Standard output of a command (xrandr, pgrep, kill); empty when it fails.
QString run(const QString& program, const QStringList& args);

} // namespace testsupport
