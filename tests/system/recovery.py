"""Recovery: the stream comes back after the screen, the helper or the sound server changes under it."""

import os
import signal
import subprocess

from harness import Failure, check, check_equal, ffprobe, read_tcp, wait_for
from media import AUDIO, H264, VIDEO, screen_size, streaming
from sessions import A
from sound import restart_sound_server, start_sound_server, stop_sound_server

_modes = set()


def set_mode(width, height):
    name = f"{width}x{height}"
    if name not in _modes:
        # Xvfb ignores timings; the mode only needs its size.
        subprocess.run(["xrandr", "--newmode", name, "0", str(width), "0", "0", "0", str(height), "0", "0", "0"],
                       capture_output=True)
        subprocess.run(["xrandr", "--addmode", "screen", name], capture_output=True)
        _modes.add(name)
    subprocess.run(["xrandr", "--output", "screen", "--mode", name], check=True, capture_output=True)


def video_size(seconds=2):
    data, _ = read_tcp(VIDEO, seconds, source=A)
    streams = ffprobe(data, "h264")
    check(streams, "no video arrived")
    return streams[0]["width"], streams[0]["height"]


def expect_stream_stopped(device):
    check_equal(device.receive_json(timeout=10), {"notification": "ST_STP"}, "notification to the holder")


def a_mode_change_stops_the_stream_and_the_next_start_has_the_new_size(program):
    original = screen_size()
    with streaming(H264) as device:
        try:
            check_equal(video_size(), original, "video size before the change")
            set_mode(1280, 720)
            expect_stream_stopped(device)
            check_equal(device.request({"cmd": "stream-start-1"})["status"], "OK", "the next start")
            check_equal(video_size(), (1280, 720), "video size after the change")
        finally:
            set_mode(*original)
        # Putting the mode back is a change too: heard here, not by the next scenario's holder.
        expect_stream_stopped(device)


def a_lost_helper_stops_the_stream_and_a_new_one_serves_the_next_start(program):
    # SIGKILL: the helper dies. SIGSTOP: it hangs, keeping its connection, on a screen that
    # does not move, so that only the requests made while it is quiet can notice.
    for sig in (signal.SIGKILL, signal.SIGSTOP):
        with streaming(H264) as device:
            helpers = wait_for(program.helpers, 10, "screen-host to run")
            os.kill(helpers[0], sig)
            expect_stream_stopped(device)
            wait_for(lambda: device.request({"cmd": "stream-start-1"})["status"] == "OK", 30,
                     f"a start with a new helper after {sig.name}", step=1)
            check(program.helpers() and program.helpers()[0] != helpers[0], f"no new screen-host after {sig.name}")
            check_equal(video_size(), screen_size(), f"video from the new helper after {sig.name}")


def audio_flows():
    data, _ = read_tcp(AUDIO, 2, source=A)
    streams = ffprobe(data, "mp3") if len(data) > 4096 else []
    return streams and streams[0]["codec_name"] == "mp3"


def the_audio_comes_back_after_the_sound_server_restarts(program):
    with streaming(H264):
        check(audio_flows(), "no audio before the restart")
        restart_sound_server()
        wait_for(audio_flows, 30, "MP3 after the sound server came back", step=1)


def a_sound_server_that_comes_after_the_program_is_used(program):
    # The program starts while there is no sound server at all, as after a log-in where the
    # sound server is slow to come up.
    check_equal(program.terminate(), 0, "exit code of the first program")
    program.console.close()
    cmdline = stop_sound_server()
    try:
        program.start()
    finally:
        start_sound_server(cmdline)

    def streams_with_audio():
        try:
            with streaming(H264):
                return audio_flows()
        except Failure:
            return False

    wait_for(streams_with_audio, 60, "MP3 from the sound server that came after the program", step=2)
    check("Audio provider failed to initialize before, trying again" in program.log_text(),
          "the program found a sound server at its first start, so this did not test a late one")


SCENARIOS = [
    ("a mode change stops the stream; the next start has the new size",
     a_mode_change_stops_the_stream_and_the_next_start_has_the_new_size),
    ("a helper that dies or hangs stops the stream; a new one serves the next start",
     a_lost_helper_stops_the_stream_and_a_new_one_serves_the_next_start),
    ("the audio comes back after the sound server restarts", the_audio_comes_back_after_the_sound_server_restarts),
    ("a sound server that comes after the program is used", a_sound_server_that_comes_after_the_program_is_used),
]
