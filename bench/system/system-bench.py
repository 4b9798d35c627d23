"""Screen-to-device latency and CPU cost of the real velmor-link, against the ffmpeg command line.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/system-bench.py \
        build/<tree>/bin/velmor-link [changes]

The bench acts as a device: it starts velmor-link (with its real screen-host), takes control over
WebSocket, starts the stream with the multiplex and the audio port over TCP and reads both on
loopback. It flips the root window between red and blue with xsetroot, `changes` times (default
100) with random gaps, and for each change times the first byte on the wire of the first frame that
shows the new colour, and the moment that frame is decoded. Access units are split from the
MPEG-TS byte stream here, not by a demuxer, so that each decoded picture maps back to the arrival
of its first byte. CPU is read from /proc/<pid>/task/*/stat (clock ticks) of velmor-link and
screen-host over the streamed span. Then the same figures for ffmpeg: x11grab at 45 frames a
second with our encoder's x264 options and bitrate, MPEG-TS to a TCP client, and a second ffmpeg
with MP3 from the sound server to another; CPU is the two together. The method and the reference
options are those of bench/pipeline, so the two benches agree.

Threads: main drives the changes; "ts-reader" owns the multiplex socket and the TS splitting and
hands access units to "decoder" through a bounded queue; "decoder" owns the codec and publishes the
latest colour under a lock; "drain" reads and drops the audio.
"""

import os
import queue
import random
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

import av  # noqa: E402
import numpy  # noqa: E402

from harness import Device, Failure, Program, check_equal, exit_with  # noqa: E402

AUDIO_PORT, MUX_PORT = 5001, 5003
REFERENCE_AUDIO_PORT, REFERENCE_MUX_PORT = 5101, 5103
TS_PACKET = 188
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

# Our encoder's settings (libs/media-providers/composite-encoder): keep them in step.
X264_OPTIONS = ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "1024k", "-g", "90",
                "-bf", "0", "-pix_fmt", "yuv420p"]
MP3_OPTIONS = ["-c:a", "libmp3lame", "-b:a", "256k", "-ar", "48000", "-ac", "2"]


# --- reading the stream ----------------------------------------------------------------------


class TsSplitter:
    """Cuts the H.264 elementary stream of an MPEG-TS byte stream into access units.

    The muxer starts every access unit with a new PES and pads the last TS packet of it with
    adaptation-field stuffing, so a padded packet ends the unit without waiting for the next one
    (which would add a frame interval to every decode). A unit that fills its last packet exactly
    is ended by the next unit's start.
    """

    def __init__(self, emit):
        self.emit = emit  # emit(access unit bytes, arrival time of its first byte)
        self.pending = b""
        self.video_pid = None
        self.unit = None
        self.unit_arrival = 0.0

    def feed(self, data, arrival):
        data = self.pending + data
        at = 0
        while len(data) - at >= TS_PACKET:
            if data[at] != 0x47:  # lost sync: look for the next packet start
                at = data.find(b"\x47", at + 1)
                if at < 0:
                    at = len(data)
                continue
            self._packet(data[at:at + TS_PACKET], arrival)
            at += TS_PACKET
        self.pending = data[at:]

    def _packet(self, packet, arrival):
        pid = ((packet[1] & 0x1F) << 8) | packet[2]
        start = bool(packet[1] & 0x40)
        control = (packet[3] >> 4) & 0x3
        payload_at, stuffed = 4, False
        if control & 0x2:
            length = packet[4]
            payload_at = 5 + length
            if length > 0:
                stuffed = self._has_stuffing(packet[5:5 + length])
        if not control & 0x1 or payload_at >= TS_PACKET:
            return
        payload = packet[payload_at:]
        if start and payload[:3] == b"\x00\x00\x01" and 0xE0 <= payload[3] <= 0xEF:
            if self.video_pid is None:
                self.video_pid = pid
            if pid == self.video_pid:
                self._finish()
                self.unit = bytearray(payload[9 + payload[8]:])
                self.unit_arrival = arrival
        elif pid == self.video_pid and self.unit is not None:
            self.unit += payload
        else:
            return
        if stuffed:
            self._finish()

    @staticmethod
    def _has_stuffing(field):
        flags = field[0]
        used = 1 + (6 if flags & 0x10 else 0) + (6 if flags & 0x08 else 0) + (1 if flags & 0x04 else 0)
        return len(field) > used and field[used:].count(0xFF) == len(field) - used

    def _finish(self):
        if self.unit:
            self.emit(bytes(self.unit), self.unit_arrival)
        self.unit = None


RED, BLUE, UNKNOWN = "red", "blue", "unknown"


def colour_of(frame):
    """The colour of a block at the centre of a 4:2:0 picture, from its chroma planes."""
    if frame.format.name not in ("yuv420p", "yuvj420p"):
        return UNKNOWN
    x, y = frame.width // 4, frame.height // 4

    def centre(plane):
        rows = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)
        return rows[y - 8:y + 8, x - 8:x + 8].mean()

    u_value, v_value = centre(frame.planes[1]), centre(frame.planes[2])
    if v_value > 180 and u_value < 150:
        return RED
    if u_value > 180 and v_value < 150:
        return BLUE
    return UNKNOWN


class StreamWatcher:
    """Reads an MPEG-TS stream from a TCP port and records when each colour was first decoded."""

    def __init__(self, port, connect_timeout=30):
        self.port = port
        self.lock = threading.Condition()
        self.colour = UNKNOWN
        self.first_byte = 0.0  # arrival of the first byte of the first unit showing self.colour
        self.decoded = 0.0  # when that unit's picture came out of the decoder
        self.units = queue.Queue(maxsize=256)  # about 5 s of units: the decoder keeps up or the bench fails
        self.stopping = False
        self.error = None
        self.bytes = 0
        self.sock = self._connect(connect_timeout)
        self.reader = threading.Thread(target=self._read, name="ts-reader", daemon=True)
        self.decoder = threading.Thread(target=self._decode, name="decoder", daemon=True)
        self.reader.start()
        self.decoder.start()

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", self.port))
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise Failure(f"nothing listens on port {self.port}")
                time.sleep(0.1)

    def _read(self):
        splitter = TsSplitter(self._queue_unit)
        try:
            while not self.stopping:
                data = self.sock.recv(1 << 16)
                arrival = time.monotonic()
                if not data:
                    break
                self.bytes += len(data)
                splitter.feed(data, arrival)
        except OSError as e:
            if not self.stopping:
                self.error = f"reading port {self.port}: {e}"
        except queue.Full:
            self.error = "the decoder fell more than 256 units behind"
        finally:
            self.units.put((None, 0.0))

    def _queue_unit(self, unit, arrival):
        self.units.put((unit, arrival), timeout=5)

    def _decode(self):
        codec = av.CodecContext.create("h264", "r")
        codec.thread_count = 1  # frame threads would add their own delay
        codec.options = {"flags": "low_delay"}
        arrivals = {}
        index = 0
        while True:
            unit, arrival = self.units.get()
            if unit is None:
                return
            packet = av.Packet(unit)
            packet.pts = packet.dts = index
            arrivals[index] = arrival
            arrivals.pop(index - 256, None)  # units that never gave a picture (before the first key frame)
            index += 1
            try:
                frames = codec.decode(packet)
            except av.AVError:
                continue  # before the first key frame
            for frame in frames:
                decoded = time.monotonic()
                first_byte = arrivals.pop(frame.pts, arrival)
                for old in [k for k in arrivals if k < frame.pts]:
                    del arrivals[old]
                colour = colour_of(frame)
                with self.lock:
                    if colour != self.colour:
                        self.colour, self.first_byte, self.decoded = colour, first_byte, decoded
                        self.lock.notify_all()

    def wait_for(self, colour, since, bound):
        """(first byte, decoded) of the first picture of colour decoded after since, or None."""
        with self.lock:
            seen = self.lock.wait_for(lambda: self.colour == colour and self.decoded >= since, bound)
            return (self.first_byte, self.decoded) if seen else None

    def close(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(10)
        self.decoder.join(10)


class Drain:
    """Reads and drops what a TCP port sends (the audio), so that stream stays on."""

    def __init__(self, port, connect_timeout=30):
        deadline = time.monotonic() + connect_timeout
        while True:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Failure(f"nothing listens on port {port}")
                time.sleep(0.1)
        self.bytes = 0
        self.thread = threading.Thread(target=self._run, name="drain", daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    return
                self.bytes += len(data)
        except OSError:
            return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)


# --- CPU ---------------------------------------------------------------------------------------


def thread_ticks(pids):
    """utime + stime in clock ticks of every thread of the given processes, by (pid, tid)."""
    ticks = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            ticks[(pid, tid)] = int(fields[11]) + int(fields[12])
    return ticks


def cpu_ms(before, after):
    """CPU between two snapshots; threads born in between count from zero."""
    return sum(t - before.get(key, 0) for key, t in after.items()) * 1000.0 / CLOCK_TICK


# --- the run -----------------------------------------------------------------------------------


def set_root(colour):
    subprocess.run(["xsetroot", "-solid", colour], check=True, timeout=10)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


class Figures:
    def __init__(self, name):
        self.name = name
        self.changes = 0
        self.wire_ms = []
        self.decoded_ms = []
        self.cpu_ms_per_s = float("nan")
        self.detail = ""

    def line(self):
        return (f"{self.name:<24} changes {self.changes:4d} seen {len(self.decoded_ms):4d}  "
                f"first byte p50 {percentile(self.wire_ms, .5):6.1f} p95 {percentile(self.wire_ms, .95):6.1f} ms  "
                f"decoded p50 {percentile(self.decoded_ms, .5):6.1f} p95 {percentile(self.decoded_ms, .95):6.1f} ms  "
                f"CPU {self.cpu_ms_per_s:6.1f} ms per streamed s{self.detail}")


def measure(figures, watcher, changes, pids_of, rng):
    """Flips the screen `changes` times and fills figures; CPU counts over the flipping span."""
    set_root("#0000ff")
    if not watcher.wait_for(BLUE, 0.0, 30):
        raise Failure(f"no picture on port {watcher.port}" + (f" ({watcher.error})" if watcher.error else ""))
    pids = pids_of()
    before, started = thread_ticks(pids), time.monotonic()
    for i in range(changes):
        colour = RED if i % 2 == 0 else BLUE
        asked = time.monotonic()
        set_root("#ff0000" if colour == RED else "#0000ff")
        # xsetroot has synced with the server when it ends, but on a busy machine its end may be
        # seen after the picture: count from its end, accept what came after its start.
        changed = time.monotonic()
        seen = watcher.wait_for(colour, asked, 3)
        figures.changes += 1
        if seen:
            figures.wire_ms.append((seen[0] - changed) * 1000)
            figures.decoded_ms.append((seen[1] - changed) * 1000)
        if watcher.error:
            raise Failure(watcher.error)
        time.sleep(rng.uniform(0.1, 0.25))
    after, ended = thread_ticks(pids), time.monotonic()
    figures.cpu_ms_per_s = cpu_ms(before, after) / (ended - started)
    return before, after, ended - started


def start_stream(device):
    """stream-start-2 with the multiplex and the audio port; a helper that is still starting fails it."""
    deadline = time.monotonic() + 30
    while True:
        answer = device.request({"cmd": "stream-start-2",
                                 "params": {"audio-port": AUDIO_PORT, "video-port": MUX_PORT, "video-ts": True}})
        if answer["status"] == "OK" or time.monotonic() > deadline:
            check_equal(answer["status"], "OK", "stream-start-2")
            return
        time.sleep(0.5)


def run_ours(path, changes, rng):
    figures = Figures("velmor-link")
    program = Program(path).start()
    try:
        with Device() as device:
            start_stream(device)
            watcher = StreamWatcher(MUX_PORT)
            audio = Drain(AUDIO_PORT)
            try:
                helpers = program.helpers()
                before, after, seconds = measure(figures, watcher, changes, lambda: [program.proc.pid] + helpers, rng)
                helper_ms = cpu_ms({k: v for k, v in before.items() if k[0] in helpers},
                                   {k: v for k, v in after.items() if k[0] in helpers}) / seconds
                figures.detail = f"  (of which screen-host {helper_ms:.1f}; audio {audio.bytes} bytes)"
            finally:
                watcher.close()
                audio.close()
                device.request({"cmd": "stream-stop"})
        program.terminate()
    except Failure as e:
        raise Failure(f"{e}\nvelmor-link's console:\n{program.console_tail()}")
    finally:
        program.kill()
    return figures


def run_reference(changes, rng):
    """Two ffmpeg processes: one ffmpeg with both the x11grab and the pulse input interleaves
    them so badly that the video falls to a few frames a second with the better part of a
    second of delay, which would measure that interleaving rather than the pipeline."""
    figures = Figures("ffmpeg")
    video = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
             "-f", "x11grab", "-draw_mouse", "0", "-framerate", "45", "-i", os.environ["DISPLAY"]] + X264_OPTIONS + \
            ["-f", "mpegts", f"tcp://127.0.0.1:{REFERENCE_MUX_PORT}?listen=1"]
    audio = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
             "-f", "pulse", "-fragment_size", "3840", "-i", "@DEFAULT_MONITOR@"] + MP3_OPTIONS + \
            ["-f", "mp3", f"tcp://127.0.0.1:{REFERENCE_AUDIO_PORT}?listen=1"]
    log = open(os.path.join(os.environ.get("VELMOR_ENV_DIR", "/tmp"), f"ffmpeg-{os.getpid()}.txt"), "wb")
    processes = []
    try:
        for command in (video, audio):
            processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
        watcher = StreamWatcher(REFERENCE_MUX_PORT)
        drain = Drain(REFERENCE_AUDIO_PORT)
        try:
            measure(figures, watcher, changes, lambda: [p.pid for p in processes], rng)
            figures.detail = f"  (audio {drain.bytes} bytes)"
        finally:
            watcher.close()
            drain.close()
    finally:
        for process in processes:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()
    return figures


def ratio(a, b):
    return a / b if b and b == b and a == a else float("nan")


def main():
    if len(sys.argv) < 2 or "DISPLAY" not in os.environ:
        print("usage: scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/system-bench.py "
              "build/<tree>/bin/velmor-link [changes]", file=sys.stderr)
        return 2
    path = os.path.abspath(sys.argv[1])
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rng = random.Random()
    ours = run_ours(path, changes, rng)
    reference = run_reference(changes, rng)
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"load average {load}, {os.cpu_count()} cores")
    print(ours.line())
    print(reference.line())
    print("ratio (velmor-link / ffmpeg)  "
          f"first byte p50 {ratio(percentile(ours.wire_ms, .5), percentile(reference.wire_ms, .5)):.2f} "
          f"p95 {ratio(percentile(ours.wire_ms, .95), percentile(reference.wire_ms, .95)):.2f}  "
          f"decoded p50 {ratio(percentile(ours.decoded_ms, .5), percentile(reference.decoded_ms, .5)):.2f} "
          f"p95 {ratio(percentile(ours.decoded_ms, .95), percentile(reference.decoded_ms, .95)):.2f}  "
          f"CPU {ratio(ours.cpu_ms_per_s, reference.cpu_ms_per_s):.2f}")
    missed = [f for f in (ours, reference) if len(f.decoded_ms) < f.changes]
    for f in missed:
        print(f"{f.name}: {f.changes - len(f.decoded_ms)} changes not seen within 3 s")
    return 1 if missed else 0


if __name__ == "__main__":
    exit_with(main)
