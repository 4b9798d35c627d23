"""The sound server of this run (PulseAudio or PipeWire's pulse server, from scripts/with-env):
sinks and sources made for a scenario, tones played into them, the server restarted, and
the tones found again in the MP3 that a device receives."""

import contextlib
import os
import signal
import subprocess
import time

import numpy

from harness import check, wait_for

RATE = 48000


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True)


def set_default(kind, name):
    """Makes name the default sink or source and waits until the server reports it (PipeWire's
    session manager applies it a moment later)."""
    check(pactl(f"set-default-{kind}", name).returncode == 0, f"pactl set-default-{kind} {name}")
    wait_for(lambda: pactl(f"get-default-{kind}").stdout.strip() == name, 10, f"{name} as the default {kind}")


@contextlib.contextmanager
def module(*arguments):
    """A module of the sound server (a null sink, a remapped source), unloaded afterwards."""
    loaded = pactl("load-module", *arguments)
    check(loaded.returncode == 0, f"pactl load-module {' '.join(arguments)}: {loaded.stderr.strip()}")
    try:
        yield
    finally:
        pactl("unload-module", loaded.stdout.strip())


def sink_running(name):
    for line in pactl("list", "short", "sinks").stdout.splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[1] == name and fields[-1] == "RUNNING":
            return True
    return False


@contextlib.contextmanager
def tone(hz, sink, seconds=60):
    """A sine of hz at half scale played into sink until the block ends (or seconds pass)."""
    path = os.path.join(os.environ.get("VELMOR_ENV_DIR", "/tmp"), f"tone-{hz}-{sink}.wav")
    if not os.path.exists(path):
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", path, "synth", str(seconds), "sine",
                        str(hz), "vol", "0.5"], check=True, capture_output=True)
    player = subprocess.Popen(["paplay", f"--device={sink}", path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: sink_running(sink), 10, f"the {hz} Hz tone to play on {sink}")
        yield
    finally:
        player.kill()
        player.wait()


@contextlib.contextmanager
def microphone(hz):
    """A microphone-like default input: a remapped source that hears a tone of hz. The sink
    that it hears keeps playing; the default sink stays as it was."""
    with module("module-null-sink", "sink_name=micsink", f"rate={RATE}"), \
            module("module-remap-source", "source_name=mic", "master=micsink.monitor"):
        set_default("source", "mic")
        with tone(hz, "micsink"):
            yield


def decode_mp3(data):
    """MP3 bytes as mono float samples at RATE."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "mp3", "-i", "pipe:0", "-ac", "1",
                          "-f", "f32le", "-ar", str(RATE), "pipe:1"], input=data, capture_output=True, timeout=120)
    return numpy.frombuffer(out.stdout, numpy.float32)


def levels_db(samples, frequencies):
    """The level of each frequency in samples, in dB of the windowed spectrum's magnitude."""
    if len(samples) < RATE // 10:
        return {hz: -200.0 for hz in frequencies}
    spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
    bins = numpy.fft.rfftfreq(len(samples), 1 / RATE)
    result = {}
    for hz in frequencies:
        near = (bins > hz - 10) & (bins < hz + 10)
        result[hz] = 20 * numpy.log10(spectrum[near].max() + 1e-12)
    return result


def dominant(samples, wanted, other, margin_db=30):
    """True when wanted stands out of samples at least margin_db above other."""
    level = levels_db(samples, (wanted, other))
    return level[wanted] - level[other] >= margin_db


# --- restarting the server --------------------------------------------------------------------

_server = {"pid": int(os.environ.get("VELMOR_SOUND_SERVER_PID", "0") or 0)}


def _proc_fields(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return [field.decode() for field in f.read().split(b"\0")[:-1]]


def stop_sound_server():
    """Kills this run's sound server; returns how it was started, for start_sound_server."""
    pid = _server["pid"]
    check(pid > 0 and os.path.exists(f"/proc/{pid}"), "no sound server of this run found")
    launch = (_proc_fields(pid, "cmdline"), _proc_fields(pid, "environ"))
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), 10, "the sound server to end")
    time.sleep(1)
    return launch


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def start_sound_server(launch):
    """Starts the server again as it was started, with "vsink" as the default sink (a PipeWire
    pulse server made that sink on request, so it went with the server)."""
    command, environment = launch
    server = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "env", "-i", *environment, *command],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _server["pid"] = server.pid
    wait_for(lambda: pactl("info").returncode == 0, 10, "the sound server")
    # Just after its start a server may still refuse modules.
    wait_for(lambda: "\tvsink\t" in pactl("list", "short", "sinks").stdout
             or pactl("load-module", "module-null-sink", "sink_name=vsink", f"rate={RATE}").returncode == 0,
             10, "the null sink vsink")
    set_default("sink", "vsink")


def restart_sound_server():
    start_sound_server(stop_sound_server())
