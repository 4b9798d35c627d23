"""What the real velmor-link keeps of its memory across stream restarts, helper restarts and mode changes.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/memory-bench.py \
        build/<tree>/bin/velmor-link [repetitions] [action...]

Actions: "restart" (stream-stop, then the stream started again), "helper" (screen-host killed with
SIGKILL, the stream started again on the new one), "mode" (the screen's mode changed with xrandr, the
stream started again at the new size). By default all three, each in a program of its own, started at
the default verbosity as a user starts it. For each program the bench prints its idle footprint (VmRSS
and RssAnon 5 s after its control server first answered), then starts the stream with the audio and the
video port over TCP and a reader on the video port, repeats the action `repetitions` times (default
100), and prints velmor-link-program's RssAnon after the 1st, every 10th and the last repetition, and
once more 5 s after the last. Each repetition waits until video bytes flow again, so every restart
really ran a stream.

Threads: main drives the actions; "video-reader" reconnects to the video port and drops what it reads.
"""

import contextlib
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import Device, Failure, Program, check_equal, exit_with, wait_for  # noqa: E402
from recovery import set_mode  # noqa: E402

AUDIO_PORT, VIDEO_PORT = 5001, 5002
START = {"cmd": "stream-start-2", "params": {"audio-port": AUDIO_PORT, "video-port": VIDEO_PORT, "video-ts": False}}
MODES = [(1920, 1080), (1280, 720)]


class VideoReader:
    """Reads and drops the video port (or another media port), reconnecting whenever the stream
    closes it. Only the stream target's address is admitted, so it connects from `source`."""

    def __init__(self, source="127.0.0.1", port=VIDEO_PORT, name="video-reader"):
        self.source = source
        self.port = port
        self.lock = threading.Lock()
        self.bytes = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                try:
                    s.bind((self.source, 0))
                    s.connect(("127.0.0.1", self.port))
                    while not self.stopping:
                        try:
                            data = s.recv(1 << 16)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        with self.lock:
                            self.bytes += len(data)
                except OSError:
                    pass
            time.sleep(0.05)

    def read(self):
        with self.lock:
            return self.bytes

    def wait_for_more(self, what, bound=30):
        """Until video arrives after this call: the stream really runs."""
        start = self.read()
        wait_for(lambda: self.read() > start + 4096, bound, f"video to flow after {what}")

    def close(self):
        self.stopping = True
        self.thread.join(5)


def memory_kib(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                figures[key] = int(value.split()[0])
    return figures


def mib(kib):
    return f"{kib / 1024:7.1f} MiB"


def start_stream(device):
    """Starts the stream; a helper that is still being built fails a start, so it is tried again."""
    deadline = time.monotonic() + 30
    while True:
        answer = device.answer_after_notifications(START)
        if answer["status"] == "OK" or time.monotonic() > deadline:
            check_equal(answer["status"], "OK", "stream-start-2")
            return
        time.sleep(0.2)


def expect_stopped(device):
    check_equal(device.receive_json(timeout=20), {"notification": "ST_STP"}, "notification to the holder")


def restart(program, device, i):
    check_equal(device.request({"cmd": "stream-stop"})["status"], "OK", "stream-stop")
    start_stream(device)


def helper_killed(program, device, i):
    helpers = wait_for(program.helpers, 20, "screen-host to run")
    os.kill(helpers[0], signal.SIGKILL)
    expect_stopped(device)
    start_stream(device)


def mode_changed(program, device, i):
    set_mode(*MODES[i % len(MODES)])
    expect_stopped(device)
    start_stream(device)


ACTIONS = {"restart": restart, "helper": helper_killed, "mode": mode_changed}


@contextlib.contextmanager
def running(path):
    """velmor-link started at its default verbosity, as a user starts it; a Failure within carries
    the program's last console lines, and the program is killed on the way out."""
    program = Program(path, args=()).start()
    try:
        yield program
    except Failure as e:
        raise Failure(f"{e}\nvelmor-link's console:\n{program.console_tail()}") from None
    finally:
        program.kill()


def run(path, name, repetitions):
    with running(path) as program:
        pid = program.proc.pid
        time.sleep(5)
        idle = memory_kib(pid)
        print(f"{name}: idle VmRSS {mib(idle['VmRSS'])} RssAnon {mib(idle['RssAnon'])}", flush=True)
        reader = VideoReader()
        try:
            with Device() as device:
                start_stream(device)
                reader.wait_for_more("the first start")
                started = memory_kib(pid)
                print(f"{name}: streaming RssAnon {mib(started['RssAnon'])}", flush=True)
                began = time.monotonic()
                for i in range(1, repetitions + 1):
                    ACTIONS[name](program, device, i)
                    reader.wait_for_more(f"{name} {i}")
                    if i == 1 or i % 10 == 0 or i == repetitions:
                        print(f"{name}: after {i:4d} RssAnon {mib(memory_kib(pid)['RssAnon'])}  "
                              f"({time.monotonic() - began:.0f} s)", flush=True)
                time.sleep(5)
                print(f"{name}: 5 s later RssAnon {mib(memory_kib(pid)['RssAnon'])}", flush=True)
                device.request({"cmd": "stream-stop"})
        finally:
            reader.close()
            if name == "mode":
                set_mode(*MODES[0])
        program.terminate()


def main():
    if len(sys.argv) < 2 or "DISPLAY" not in os.environ:
        print("usage: scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/memory-bench.py "
              "build/<tree>/bin/velmor-link [repetitions] [restart|helper|mode...]", file=sys.stderr)
        return 2
    path = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    names = sys.argv[3:] or list(ACTIONS)
    for name in names:
        if name not in ACTIONS:
            print(f"unknown action {name}", file=sys.stderr)
            return 2
    print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores", flush=True)
    for name in names:
        run(path, name, repetitions)
    return 0


if __name__ == "__main__":
    exit_with(main)
