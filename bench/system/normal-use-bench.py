"""What a user notices during a long run of normal use: how long pings and stream starts take, whether
every stream starts, what the log warns of, and what memory the idle program keeps afterwards.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/normal-use-bench.py \
        build/<tree>/bin/velmor-link [minutes] [seed]

velmor-link runs at the default verbosity, as a user starts it. Two devices, A (127.0.0.1, first, so it
holds control) and B (127.0.0.3), do a random mix of normal actions for `minutes` (default 40), drawn
from `seed` (default 1) so that a run can be played again: the holder starts the stream (H.264 over TCP,
with or without sound, a reader on its video port and, with sound, one on its audio port), stops it with
"stream-stop" or by dropping its connection (after which one of the two takes control again), sends
bursts of controller datagrams; the other device takes control ("override-control"); the sound is
switched on or off (a running stream is started again with or without the audio port); the screen's
mode changes (xrandr) and monitors are added and removed (xrandr --setmonitor / --delmonitor), after
which the holder, told "ST_STP", starts its stream again. Between actions the devices pause 0.5-4 s.
Every few minutes (the first after about one) screen-host is killed with SIGKILL while a stream runs;
the holder waits for "ST_STP", then 1 s, and times the next start. A third device, the pinger
(127.0.0.4), pings all the time.

Each minute the bench prints the pinger's slowest answer in that minute and the program's RssAnon; at
the end, the count of each action, the start answers (after a kill and others: median, max, count),
how long the first video byte and the first 4 KiB took after a start, the slowest ping of the run,
the log's WARN lines from FFmpeg, every WARN, ERROR and FATAL line of the program's and screen-host's
logs (alike lines counted together, numbers masked, the first of each as it stands), and RssAnon 5 s
after the last stream stopped. Every start must be answered "OK" and followed by video, every request
answered within 30 s and every action that must bring a notification bring it; otherwise the bench
says so and ends with 1 (after printing its figures where it can).

Threads: main drives devices A and B in turn; "pinger" drives the pinger; "video-reader" and
"audio-reader" read the streaming device's media ports while its stream runs.
"""

import collections
import importlib.util
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import (Device, Failure, check_equal, exit_with, input_packet, log_text, send_datagram,  # noqa: E402
                     wait_for)
from input import MAPPINGS  # noqa: E402
from recovery import set_mode  # noqa: E402

# The helper-loss bench's pinger, FFmpeg filter and arguments and, through it, the memory bench's
# reader, figures and program.
_spec = importlib.util.spec_from_file_location(
    "helper_loss_bench", os.path.join(os.path.dirname(os.path.abspath(__file__)), "helper-loss-bench.py"))
helper_loss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(helper_loss)
memory_bench = helper_loss.memory_bench
A, B, Pinger, ffmpeg_warnings = helper_loss.A, helper_loss.B, helper_loss.Pinger, helper_loss.ffmpeg_warnings
bench_arguments = helper_loss.bench_arguments
VideoReader, memory_kib, mib, running = (memory_bench.VideoReader, memory_bench.memory_kib, memory_bench.mib,
                                        memory_bench.running)
AUDIO_PORT, VIDEO_PORT, MODES = memory_bench.AUDIO_PORT, memory_bench.VIDEO_PORT, memory_bench.MODES

PINGER = "127.0.0.4"
WINDOW = 60.0
PAUSE = (0.5, 4.0)
FIRST_KILL, KILL_EVERY = (50.0, 70.0), (120.0, 240.0)
NOTICE_BOUND = 20.0  # for a notification that an action must bring
START_RETRIES = 30.0  # how long a start that is refused is tried again before the run fails
# A device sends its stick settings with its mappings: these are the program's own defaults.
INPUT_SETTINGS = dict(MAPPINGS, **{"sensitivity-data": [50, 50, 0, 20, 0, 1] + [0] * 8})
# Monitors of our own, inside the smallest mode, so that each mode can hold them.
MONITORS = {"bench-left": "640/160x720/180+0+0", "bench-right": "640/160x720/180+640+0"}
LOGS = {"velmor-link": "velmor-log.txt", "screen-host": "velmor-vp-log.txt"}
SEVERE = re.compile(r"^\s*\[[^]]*\] (WARN|ERROR|FATAL)\s+(?:\[#\d+\] )?(.*)$")


def severe_lines(text):
    """WARN, ERROR and FATAL lines, alike ones together: {(severity, text with numbers masked): count}
    and the first of each as it stands."""
    found, first = collections.Counter(), {}
    for line in text.splitlines():
        match = SEVERE.match(line)
        if match:
            key = (match.group(1), re.sub(r"\d+", "#", match.group(2)))
            found[key] += 1
            first.setdefault(key, match.group(2))
    return found, first


def set_monitor(name, present):
    command = ["--setmonitor", name, MONITORS[name], "none"] if present else ["--delmonitor", name]
    subprocess.run(["xrandr"] + command, check=True, capture_output=True, timeout=30)


class User:
    """One user's two devices, A and B: one of them holds control at a time and drives the stream."""

    def __init__(self, program, rng):
        self.program = program
        self.rng = rng
        self.devices = {}
        for source in (A, B):  # A first: it holds control
            self.devices[source] = Device(source=source, timeout=30)
            self.devices[source].connect()
        self.holder = A
        self.mapped = False  # whether the holder has sent its input mappings since it took control
        self.streaming = False
        self.sound = True
        self.readers = []
        self.mode = 0
        self.monitors = set()
        self.counts = collections.Counter()
        self.start_answers = {"after a kill": [], "other": []}
        self.first_video = []
        self.video_waits = []
        self.failed_starts = 0
        self.missing_notices = collections.Counter()
        self.doing = None  # for a report of what hung

    def other(self):
        return B if self.holder == A else A

    def request(self, source, cmd, params=None):
        obj = {"cmd": cmd} if params is None else {"cmd": cmd, "params": params}
        return self.devices[source].answer_after_notifications(obj)

    def notice(self, source, name):
        """Waits for the notification `name` on `source`'s connection, passing over other ones;
        False when it does not come within NOTICE_BOUND."""
        device = self.devices[source]
        deadline = time.monotonic() + NOTICE_BOUND
        while True:
            try:
                message = device.receive_json(timeout=max(0.01, deadline - time.monotonic()))
            except socket.timeout:
                self.missing_notices[name] += 1
                return False
            if message == {"notification": name}:
                return True
            if "notification" not in message:
                raise Failure(f"{source} got an answer nobody asked for while waiting for {name}: {message}")

    def drain(self, source, seconds):
        """Notifications that come within `seconds` (a screen change may report more than once)."""
        try:
            while True:
                message = self.devices[source].receive_json(timeout=seconds)
                if "notification" not in message:
                    raise Failure(f"{source} got an answer nobody asked for: {message}")
                self.counts[f"extra {message['notification']}"] += 1
        except socket.timeout:
            pass

    # --- the stream ---------------------------------------------------------------------------

    def start(self, kind="other"):
        params = {"audio-port": AUDIO_PORT if self.sound else 0, "video-port": VIDEO_PORT, "video-ts": False}
        deadline = time.monotonic() + START_RETRIES
        first = True
        while True:
            began = time.monotonic()
            answer = self.request(self.holder, "stream-start-2", params)
            if first:
                self.start_answers[kind].append(time.monotonic() - began)
                first = False
            if answer["status"] == "OK":
                break
            self.failed_starts += 1
            print(f"  start refused: {answer}", flush=True)
            if time.monotonic() > deadline:
                check_equal(answer["status"], "OK", "stream-start-2, tried again for 30 s")
            time.sleep(0.2)
        self.streaming = True
        self.counts["start"] += 1
        video = VideoReader(source=self.holder)
        self.readers = [video]
        if self.sound:
            self.readers.append(VideoReader(source=self.holder, port=AUDIO_PORT, name="audio-reader"))
        what = f"start {self.counts['start']} ({kind})"
        wait_for(video.read, 30, f"the first video byte after {what}", step=0.01)
        self.first_video.append(time.monotonic() - began)
        video.wait_for_more(what)
        self.video_waits.append(time.monotonic() - began)

    def stream_ended(self):
        self.streaming = False
        for reader in self.readers:
            reader.close()
        self.readers = []

    def stop(self):
        check_equal(self.request(self.holder, "stream-stop")["status"], "OK", "stream-stop")
        self.counts["stop"] += 1
        self.stream_ended()

    def drop(self):
        """The holder's connection goes without a word; one of the two then takes control."""
        source = self.holder
        self.devices[source].close(abrupt=True)
        self.counts["drop"] += 1
        self.stream_ended()
        self.devices[source] = Device(source=source, timeout=30)
        self.devices[source].connect()
        # The pinger is still there: nobody holds control until one asks for it.
        self.take_control(self.rng.choice((A, B)), notified=None)

    def take_control(self, source, notified):
        check_equal(self.request(source, "override-control")["status"], "OK", f"override-control from {source}")
        if notified and not self.notice(notified, "SS_OVR"):
            print(f"  {notified} was not told SS_OVR", flush=True)
        self.holder = source
        self.mapped = False
        self.counts["override-control"] += 1

    # --- the actions ----------------------------------------------------------------------------

    def hand_over(self):
        self.take_control(self.other(), notified=self.holder)
        self.stream_ended()  # an override stops the stream
        self.counts["hand-over"] += 1

    def send_input(self):
        if not self.mapped:
            answer = self.request(self.holder, "set-user-input-mappings", INPUT_SETTINGS)
            check_equal(answer["status"], "OK", "set-user-input-mappings")
            self.mapped = True
        packets = self.rng.randint(10, 60)
        for _ in range(packets):
            stick = (self.rng.randint(-40, 40), self.rng.randint(-40, 40)) if self.rng.random() < 0.5 else None
            send_datagram(input_packet(buttons=self.rng.randrange(8), stick=stick), source=self.holder)
            time.sleep(0.02)
        send_datagram(input_packet(buttons=0), source=self.holder)
        self.counts["input burst"] += 1
        self.counts["input datagrams"] += packets + 1

    def toggle_sound(self):
        self.sound = not self.sound
        self.counts["sound on" if self.sound else "sound off"] += 1
        if self.streaming:
            self.stop()
            self.start()

    def screen_changed(self, what):
        """The holder is told of the change and, when it streamed, starts again at the new size."""
        streamed = self.streaming
        if not self.notice(self.holder, "ST_STP"):
            print(f"  no ST_STP after {what}", flush=True)
        self.drain(self.holder, 1.0)
        self.stream_ended()
        if streamed:
            self.counts["start after a screen change"] += 1
            self.start()

    def change_mode(self):
        self.mode = (self.mode + 1) % len(MODES)
        set_mode(*MODES[self.mode])
        self.counts["mode change"] += 1
        self.screen_changed("a mode change")

    def change_monitors(self):
        name = self.rng.choice(sorted(MONITORS))
        present = name not in self.monitors
        set_monitor(name, present)
        (self.monitors.add if present else self.monitors.discard)(name)
        self.counts["monitor added" if present else "monitor removed"] += 1
        self.screen_changed("a monitor change")

    def kill_helper(self):
        self.doing = "kill_helper"
        if not self.streaming:
            self.start()
        helpers = wait_for(self.program.helpers, 20, "screen-host to run")
        os.kill(helpers[0], signal.SIGKILL)
        self.counts["helper killed"] += 1
        if not self.notice(self.holder, "ST_STP"):
            print("  no ST_STP after screen-host was killed", flush=True)
        self.stream_ended()
        time.sleep(1)
        self.start("after a kill")

    def act(self):
        """One action drawn by weight from those that make sense now."""
        if self.streaming:
            choices = [(self.stop, 3), (self.drop, 2), (self.hand_over, 3), (self.send_input, 6),
                       (self.toggle_sound, 2), (self.change_mode, 1), (self.change_monitors, 2)]
        else:
            choices = [(self.start, 8), (self.hand_over, 2), (self.send_input, 3), (self.toggle_sound, 1),
                       (self.change_mode, 1), (self.change_monitors, 2)]
        actions, weights = zip(*choices)
        action = self.rng.choices(actions, weights)[0]
        self.doing = action.__name__
        action()

    def close(self):
        for reader in self.readers:
            reader.stopping = True
        for device in self.devices.values():
            device.close()


def figures(values):
    if not values:
        return "none"
    return f"median {statistics.median(values):.3f} s, max {max(values):.3f} s ({len(values)})"


def restore_screen(user):
    if user:
        for name in sorted(user.monitors):
            subprocess.run(["xrandr", "--delmonitor", name], capture_output=True, timeout=30)
    set_mode(*MODES[0])


def take_pings(pinger, pings):
    """The pinger's slowest answer and count since the last take, added to the run's in `pings`."""
    if pinger.error:
        pinger.close()  # raises it
    slowest, count = pinger.take()
    pings["slowest"] = max(pings["slowest"], slowest)
    pings["count"] += count
    return slowest, count


def play(user, pinger, seconds, pid, pings):
    """The mix of actions for `seconds`, with a line for each WINDOW."""
    began = time.monotonic()
    end, next_window = began + seconds, began + WINDOW
    next_kill = began + user.rng.uniform(*FIRST_KILL)
    while time.monotonic() < end:
        if time.monotonic() >= next_kill:
            user.kill_helper()
            next_kill = time.monotonic() + user.rng.uniform(*KILL_EVERY)
        else:
            user.act()
        user.doing = "a pause"
        time.sleep(user.rng.uniform(*PAUSE))
        if time.monotonic() >= next_window or time.monotonic() >= end:
            slowest, count = take_pings(pinger, pings)
            print(f"{(time.monotonic() - began) / 60:5.1f} min: slowest of {count} pings {slowest:.3f} s, "
                  f"{sum(user.counts[k] for k in ('start', 'stop', 'drop'))} starts and stops, "
                  f"RssAnon {mib(memory_kib(pid)['RssAnon'])}", flush=True)
            next_window += WINDOW


def report(user, pings, logs_before):
    print("actions: " + ", ".join(f"{name} {count}" for name, count in sorted(user.counts.items())), flush=True)
    print(f"start answers after a kill (1 s later): {figures(user.start_answers['after a kill'])}", flush=True)
    print(f"other start answers: {figures(user.start_answers['other'])}", flush=True)
    print(f"first video byte after a start (answer included): {figures(user.first_video)}", flush=True)
    print(f"4 KiB of video after a start (answer included): {figures(user.video_waits)}", flush=True)
    print(f"the pinger's slowest answer: {pings['slowest']:.3f} s of {pings['count']} pings", flush=True)
    texts = {name: log_text(file)[logs_before[name]:] for name, file in LOGS.items()}
    warnings = ffmpeg_warnings(texts["velmor-link"])
    print(f"FFmpeg WARN lines in the log: {len(warnings)}" + (f", e.g. {warnings[0]}" if warnings else ""),
          flush=True)
    for name, text in texts.items():
        severe, first = severe_lines(text)
        print(f"{name}'s WARN/ERROR/FATAL lines: {sum(severe.values())}", flush=True)
        for (severity, line), count in severe.most_common():
            print(f"  {count:5d} x {severity} {line}\n          first: {first[severity, line]}", flush=True)


def main():
    arguments = bench_arguments(__doc__, 40.0, 1)
    if not arguments:
        return 2
    path, minutes, seed = arguments
    print(f"{minutes:g} minutes, seed {seed}", flush=True)

    with running(path) as program:
        pid = program.proc.pid
        logs_before = {name: len(log_text(file)) for name, file in LOGS.items()}
        user = pinger = None
        try:
            time.sleep(3)
            print(f"idle before any stream: RssAnon {mib(memory_kib(pid)['RssAnon'])}", flush=True)
            user = User(program, random.Random(seed))
            pinger = Pinger(source=PINGER)
            pings = {"slowest": 0.0, "count": 0}
            play(user, pinger, minutes * 60, pid, pings)
            user.doing = "the last stop"
            if user.streaming:
                user.stop()
            time.sleep(5)
            idle = memory_kib(pid)["RssAnon"]
            take_pings(pinger, pings)
            pinger.close()
            pinger = None
            report(user, pings, logs_before)
            print(f"idle 5 s after the last stop: RssAnon {mib(idle)}", flush=True)
            problems = [f"{user.failed_starts} start answers were not OK"] if user.failed_starts else []
            problems += [f"{name} did not come {count} times" for name, count in user.missing_notices.items()]
            user.close()
            program.terminate()
            if problems:
                raise Failure("; ".join(problems))
        except socket.timeout:
            raise Failure(f"no answer within 30 s during {user.doing if user else 'the first connections'}; "
                          f"the program's log, last lines:\n{program.log_tail()}") from None
        finally:
            if pinger:
                pinger.stopping = True
            if user:
                user.close()
            restore_screen(user)
    return 0


if __name__ == "__main__":
    exit_with(main)
