"""What a user notices when screen-host is lost while a stream runs: how long the next start and other
devices' pings take, what the log says at each stop, and what memory the idle program keeps.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/helper-loss-bench.py \
        build/<tree>/bin/velmor-link [kills] [delay-seconds]

velmor-link runs at the default verbosity, as a user starts it. Device A (127.0.0.1) holds control and
streams audio and video over TCP with a reader on the video port; device B (127.0.0.3) pings all the
time on a thread of its own. Each of `kills` rounds (default 50) kills screen-host with SIGKILL, waits for
"ST_STP", waits `delay-seconds` (default 1), times A's "stream-start-2", waits for video, then stops the
stream, alternately with "stream-stop" and by letting A's connection drop. The bench prints the start
answers' median and maximum, B's slowest ping, the WARN lines the log gained from FFmpeg, and the
program's RssAnon 3 s after the last stop.

Threads: main drives device A; "pinger" drives device B; "video-reader" reads the video port.
"""

import importlib.util
import os
import re
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import Device, Failure, Program, check_equal, exit_with, wait_for  # noqa: E402

# The memory bench's reader and figures, shared rather than copied.
_spec = importlib.util.spec_from_file_location(
    "memory_bench", os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory-bench.py"))
memory_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_bench)
START, VideoReader, memory_kib, mib = memory_bench.START, memory_bench.VideoReader, memory_bench.memory_kib, memory_bench.mib

# A is the stream target, so the video reader on 127.0.0.1 is admitted.
A, B = "127.0.0.1", "127.0.0.3"


class Pinger:
    """Device B (or the device at `source`): one ping after another, remembering the slowest answer."""

    def __init__(self, source=B):
        self.source = source
        self.lock = threading.Lock()
        self.slowest = 0.0
        self.count = 0
        self.stopping = False
        self.error = None
        self.thread = threading.Thread(target=self._run, name="pinger", daemon=True)
        self.thread.start()

    def _run(self):
        try:
            with Device(source=self.source, timeout=30) as device:
                while not self.stopping:
                    began = time.monotonic()
                    answer = device.answer_after_notifications({"cmd": "ping"})
                    took = time.monotonic() - began
                    check_equal(answer["status"], "OK", "ping")
                    with self.lock:
                        self.slowest = max(self.slowest, took)
                        self.count += 1
                    time.sleep(0.02)
        except Exception as e:  # reported by the main thread
            self.error = e

    def take(self):
        with self.lock:
            slowest, count = self.slowest, self.count
            self.slowest, self.count = 0.0, 0
        return slowest, count

    def close(self):
        self.stopping = True
        self.thread.join(10)
        if self.error:
            raise Failure(f"the pinger at {self.source}: {self.error}")


def ffmpeg_warnings(text):
    return [line for line in text.splitlines() if re.search(r"\bWARN\b.*FFmpeg:", line)]


def timed_start(device):
    began = time.monotonic()
    answer = device.answer_after_notifications(START)
    took = time.monotonic() - began
    check_equal(answer["status"], "OK", "stream-start-2")
    return took


def bench_arguments(usage, *defaults):
    """velmor-link's path and the arguments after it, each read as the type of its default (the
    default where it is left out); None, with `usage` printed, without a path or a display. Prints
    how busy the machine is, which the figures depend on."""
    if len(sys.argv) < 2 or "DISPLAY" not in os.environ:
        print(usage, file=sys.stderr)
        return None
    given = sys.argv[2:2 + len(defaults)]
    values = [type(default)(text) for default, text in zip(defaults, given)] + list(defaults[len(given):])
    print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores", flush=True)
    return [os.path.abspath(sys.argv[1])] + values


def main():
    arguments = bench_arguments(__doc__, 50, 1.0)
    if not arguments:
        return 2
    path, kills, delay = arguments

    program = Program(path, args=()).start()
    pid = program.proc.pid
    log_before = len(program.log_text())
    reader = pinger = None
    starts, normal_starts, pings = [], [], []
    try:
        time.sleep(3)
        print(f"idle before any stream: RssAnon {mib(memory_kib(pid)['RssAnon'])}", flush=True)
        reader = VideoReader()
        device = Device(source=A, timeout=30)
        device.connect()  # first, so that A holds control
        pinger = Pinger()
        began = time.monotonic()
        for i in range(1, kills + 1):
            normal_starts.append(timed_start(device))
            reader.wait_for_more(f"start {i}")
            helpers = wait_for(program.helpers, 20, "screen-host to run")
            os.kill(helpers[0], signal.SIGKILL)
            check_equal(device.receive_json(timeout=20), {"notification": "ST_STP"}, "notification to the holder")
            time.sleep(delay)
            starts.append(timed_start(device))
            reader.wait_for_more(f"the start after kill {i}")
            if i % 2:
                check_equal(device.request({"cmd": "stream-stop"})["status"], "OK", "stream-stop")
            else:
                device.close(abrupt=True)  # the holder's departure stops the stream
                device = Device(source=A, timeout=30)
                device.connect()
                # B, left alone, took control.
                check_equal(device.answer_after_notifications({"cmd": "override-control"})["status"], "OK",
                            "override-control")
            slowest, count = pinger.take()
            pings.append(slowest)
            if i == 1 or i % 10 == 0 or i == kills:
                print(f"after {i:3d} kills ({time.monotonic() - began:.0f} s): start after kill {starts[-1]:.3f} s, "
                      f"slowest of {count} pings {slowest:.3f} s, RssAnon {mib(memory_kib(pid)['RssAnon'])}",
                      flush=True)
        device.close()
        time.sleep(3)
        idle = memory_kib(pid)["RssAnon"]
        pinger.close()
        pinger = None
        print(f"starts 1 s after a kill: median {statistics.median(starts):.3f} s, max {max(starts):.3f} s "
              f"({len(starts)}); other starts: median {statistics.median(normal_starts):.3f} s, "
              f"max {max(normal_starts):.3f} s", flush=True)
        print(f"device B's slowest ping: {max(pings):.3f} s", flush=True)
        warnings = ffmpeg_warnings(program.log_text()[log_before:])
        print(f"FFmpeg WARN lines in the log: {len(warnings)}" + (f", e.g. {warnings[0]}" if warnings else ""),
              flush=True)
        print(f"idle 3 s after the last stop: RssAnon {mib(idle)}", flush=True)
        program.terminate()
    except Failure as e:
        raise Failure(f"{e}\nvelmor-link's console:\n{program.console_tail()}")
    finally:
        if pinger:
            pinger.stopping = True
        if reader:
            reader.close()
        program.kill()
    return 0


if __name__ == "__main__":
    exit_with(main)
