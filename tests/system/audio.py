"""Audio: the MP3 on the audio port is what the PC plays on its default output device, on
either kind of sound server (scripts/with-env --pulse or --pipewire)."""

import socket
import threading

import numpy

from harness import check, wait_for
from media import AUDIO, streaming
from sessions import A
from sound import RATE, decode_mp3, dominant, levels_db, microphone, module, restart_sound_server, set_default, tone

AUDIO_ONLY = {"audio-port": AUDIO, "video-port": 0, "video-ts": False}
PLAYED, MICROPHONE, OTHER = 440, 1000, 880


class AudioPort:
    """Reads the audio port in the background from the holder's address until closed."""

    def __init__(self):
        self._data = bytearray()
        self._lock = threading.Lock()
        self._socket = socket.create_connection(("127.0.0.1", AUDIO), timeout=10, source_address=(A, 0))
        self._socket.settimeout(0.5)
        self._done = False
        self._reader = threading.Thread(target=self._read, name="audio-port")
        self._reader.start()

    def _read(self):
        while not self._done:
            try:
                chunk = self._socket.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._data += chunk

    def close(self):
        self._done = True
        self._reader.join()
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def size(self):
        with self._lock:
            return len(self._data)

    def data(self):
        with self._lock:
            return bytes(self._data)

    def last_second(self):
        """The sound of about the last second that arrived (the decoder needs a few frames
        before it, so it is given the last few seconds)."""
        with self._lock:
            data = bytes(self._data[-64 * 1024:])
        return decode_mp3(data)[-48000:]


def quiet(samples):
    return len(samples) > 0 and numpy.abs(samples).max() < 0.01


def the_port_carries_the_default_output_and_not_a_microphone(program):
    with microphone(MICROPHONE), tone(PLAYED, "vsink"), streaming(AUDIO_ONLY), AudioPort() as port:
        wait_for(lambda: port.size() > 64 * 1024, 20, "four seconds of MP3")
        sound = port.last_second()
        level = levels_db(sound, (PLAYED, MICROPHONE))
        print(f"  {PLAYED} Hz (played) at {level[PLAYED]:.0f} dB, {MICROPHONE} Hz (microphone) at {level[MICROPHONE]:.0f} dB")
        check(dominant(sound, PLAYED, MICROPHONE), "the audio port does not carry what the default sink plays")


def a_new_default_sink_is_followed_during_the_stream(program):
    # The old default sink plays only the program's silence: PipeWire's session manager moves
    # other players to a new default sink along with everything else.
    with module("module-null-sink", "sink_name=othersink", "rate=48000"), tone(OTHER, "othersink"), \
            streaming(AUDIO_ONLY), AudioPort() as port:
        try:
            wait_for(lambda: quiet(port.last_second()), 20, "the silence of vsink", step=0.5)
            streamed_before = port.size()
            set_default("sink", "othersink")
            wait_for(lambda: dominant(port.last_second(), OTHER, PLAYED), 20,
                     f"the {OTHER} Hz tone of the new default sink", step=0.25)
            # Measured in the stream, from what had arrived when the default changed.
            data = port.data()
            start = len(decode_mp3(data[:streamed_before]))
            after = decode_mp3(data)[start:]
            delay = numpy.argmax(numpy.abs(after) > 0.1) / RATE
            print(f"  the new default sink's tone starts {delay:.2f} s of stream after the change")
            check(delay < 5, f"the new default sink's tone came {delay:.2f} s after the change")
        finally:
            set_default("sink", "vsink")
    check("Default output device changed to othersink, loopback capture moves to othersink.monitor"
          in program.log_text(), "no log line tells where the capture moved")


def the_tone_comes_back_after_the_sound_server_restarts(program):
    with streaming(AUDIO_ONLY), AudioPort() as port:
        with tone(PLAYED, "vsink"):
            wait_for(lambda: dominant(port.last_second(), PLAYED, OTHER), 20, "the tone before the restart", step=0.5)
        # Silence streams before the restart, so a tone found after it came after it.
        wait_for(lambda: quiet(port.last_second()), 20, "silence after the tone", step=0.5)
        restart_sound_server()
        with tone(PLAYED, "vsink"):
            wait_for(lambda: dominant(port.last_second(), PLAYED, OTHER), 30, "the tone after the restart", step=0.5)


SCENARIOS = [
    (f"the audio port carries the {PLAYED} Hz of the default sink, not a microphone's {MICROPHONE} Hz",
     the_port_carries_the_default_output_and_not_a_microphone),
    ("a new default sink is followed during the stream", a_new_default_sink_is_followed_during_the_stream),
    ("the tone comes back after the sound server restarts", the_tone_comes_back_after_the_sound_server_restarts),
]
