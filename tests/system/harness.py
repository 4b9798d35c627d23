"""The device's side of velmor-link, for the black-box suite.

Starts the real program (with its real screen-host) in the services that scripts/with-env
provides (private Xvfb, PulseAudio null sink, network namespace, HOME and XDG folders) and
talks to it only as a device does: the beacon, WebSocket control, UDP input and the media
ports. Nothing here reaches into the program.
"""

import array
import base64
import fcntl
import glob
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import traceback

CONTROL_PORT = 2001
BEACON_PORT = 2000
INPUT_PORT = 2002


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def wait_for(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


# --- the program -------------------------------------------------------------------------


def exit_with(main):
    """Ends a bench's process with main's result; a Failure prints its text and ends it with 1."""
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)


def proc_children(pid):
    """Every process whose parent is pid (screen-host, mostly)."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(stat.split("/")[2]))
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def channel_prefix():
    """How the frame channels of this session are named: per user and per runtime folder (FNV-1a of its path)."""
    h = 2166136261
    for byte in os.environ.get("XDG_RUNTIME_DIR", "").encode():
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return f"velmor-fc-{os.geteuid()}-{h:08x}-"


def shm_objects():
    """Frame channels of this session."""
    prefix = channel_prefix()
    return {name for name in os.listdir("/dev/shm") if name.startswith(prefix)}


def log_path(name="velmor-log.txt"):
    """A log file in this run's data folder: the program's, or screen-host's velmor-vp-log.txt."""
    return os.path.join(os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share")),
                        "VelmorLink", name)


def log_text(name="velmor-log.txt"):
    try:
        with open(log_path(name), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def program_env(**changes):
    """This process's environment for the program, with `changes` (None: unset)."""
    env = dict(os.environ)
    # libxkbcommon-x11, which Qt's X11 platform loads, reads atom names with strndup beyond
    # their end; a sanitizer build's strict string checks would stop the program right there.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("strict_string_checks=1", "strict_string_checks=0")
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def answers_ping(proc):
    """Whether the control server answers ping; fails when `proc` (velmor-link or what started
    it) has ended."""
    check(proc.poll() is None, f"velmor-link ended early with {proc.returncode}")
    try:
        with Device() as device:
            return device.request({"cmd": "ping"})["status"] == "OK"
    except (OSError, Failure):
        return False


class Program:
    """velmor-link started as a user starts it, with -vvv."""

    def __init__(self, path, args=("-vvv",)):
        self.path = os.path.abspath(path)
        self.args = list(args)
        self.proc = None
        self.shm_before = shm_objects()
        self.log_path = log_path()
        self.console = None
        self.env = program_env()

    def start(self):
        workdir = os.environ.get("VELMOR_ENV_DIR", "/tmp")
        self.console = open(os.path.join(workdir, f"velmor-console-{os.getpid()}.txt"), "wb")
        self.proc = subprocess.Popen([self.path] + self.args, stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=subprocess.STDOUT, cwd="/", env=self.env)
        try:
            wait_for(self._answers_ping, 60, "the control server to answer ping", step=0.2)
        except Failure as e:
            raise Failure(f"{e}; its threads:\n{self.threads()}\nits console:\n{self.console_tail()}") from None
        return self

    def threads(self):
        """One line per thread: name, state, where it waits and its system call (for a start that hangs)."""
        lines = []
        for task in sorted(glob.glob(f"/proc/{self.proc.pid}/task/*"), key=lambda t: int(t.rsplit("/", 1)[1])):
            fields = []
            for name in ("comm", "wchan", "syscall"):
                try:
                    with open(f"{task}/{name}") as f:
                        fields.append(f.read().strip())
                except OSError:
                    fields.append("?")
            try:
                with open(f"{task}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                state = "?"
            lines.append(f"  {task.rsplit('/', 1)[1]} {fields[0]} {state} wchan={fields[1]} syscall={fields[2].split(' ')[0]}")
        children = [f"  child {pid} {process_name(pid)}" for pid in proc_children(self.proc.pid)]
        return "\n".join(lines + children)

    def _answers_ping(self):
        return answers_ping(self.proc)

    def helpers(self):
        return [pid for pid in proc_children(self.proc.pid) if process_name(pid) == "screen-host"]

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        return self.status_kib("VmRSS")["VmRSS"]

    def status_kib(self, *fields):
        """The named kB fields of /proc/<pid>/status (VmRSS, RssAnon, ...); 0 for one not there."""
        found = dict.fromkeys(fields, 0)
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in found:
                    found[name] = int(value.split()[0])
        return found

    def cpu_seconds(self):
        """User and system time of the whole process so far, ended threads included."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            text = f.read()
        fields = text[text.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def log_text(self):
        return log_text()

    def terminate(self, timeout=20):
        """SIGTERM, as a desktop log-out sends it; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("velmor-link did not end within 20 s of SIGTERM")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            for pid in self.helpers():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.kill()
            self.proc.wait()
        if self.console:
            self.console.close()
            self.console = None

    def log_tail(self, lines=40):
        return "\n".join(self.log_text().splitlines()[-lines:])

    def console_tail(self, lines=40):
        if not self.console:
            return ""
        self.console.flush()
        with open(self.console.name, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-lines:])


# --- the control connection: a small WebSocket client ----------------------------------


class Device:
    """One control connection over WebSocket, optionally from a given address: one of 127.0.0.0/8,
    or an IPv6 address on lo (add_loopback_addresses), which then talks to ::1."""

    def __init__(self, source="127.0.0.1", port=CONTROL_PORT, timeout=10):
        self.source = source
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.pending = bytearray()

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.close()

    def connect(self):
        v6 = ":" in self.source
        self.sock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.bind((self.source, 0))
        self.sock.connect(("::1" if v6 else "127.0.0.1", self.port))
        key = base64.b64encode(os.urandom(16)).decode()
        host = "[::1]" if v6 else "127.0.0.1"
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: {host}:{self.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("the server closed the connection during the WebSocket handshake")
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        self.pending = bytearray(rest)
        check(head.startswith(b"HTTP/1.1 101"), f"WebSocket handshake refused: {head[:80]!r}")

    def close(self, abrupt=False):
        if not self.sock:
            return
        try:
            if abrupt:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.send_frame(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()
        self.sock = None

    def send_frame(self, opcode, payload, fin=True):
        self.sock.sendall(ws_frame(opcode, payload, fin))

    def send_text(self, text):
        self.send_frame(0x1, text.encode("utf-8") if isinstance(text, str) else text)

    def send_binary(self, data):
        self.send_frame(0x2, data)

    def wait_delivered(self, timeout=None):
        """Waits until the program's side has received every byte sent (nothing left in this
        socket's send queue, whose loopback bytes count until acknowledged), so that a pause
        from now on is a pause on the wire."""
        unsent = array.array("i", [0])
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while True:
            fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, unsent)
            if unsent[0] == 0:
                return
            if time.monotonic() > deadline:
                raise Failure(f"{unsent[0]} bytes still unsent after {timeout} s")
            time.sleep(0.01)

    def _read_exact(self, n):
        # Appending to and cutting from one bytearray keeps a 16 MB answer linear to read.
        while len(self.pending) < n:
            chunk = self.sock.recv(max(65536, min(n - len(self.pending), 1 << 20)))
            if not chunk:
                raise Failure("the server closed the control connection")
            self.pending += chunk
        data = bytes(self.pending[:n])
        del self.pending[:n]
        return data

    def receive(self, timeout=None):
        """The next message as (kind, bytes); kind is 'text' or 'binary'. Pings are answered."""
        self.sock.settimeout(timeout if timeout is not None else self.timeout)
        message, kind = b"", None
        while True:
            b0, b1 = self._read_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read_exact(8))[0]
            payload = self._read_exact(n)
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise Failure("the server closed the WebSocket")
            if opcode in (0x1, 0x2):
                kind = "text" if opcode == 0x1 else "binary"
            message += payload
            if b0 & 0x80:
                return kind, message

    def receive_json(self, timeout=None):
        kind, data = self.receive(timeout)
        return json.loads(data.decode("utf-8"))

    def nothing_arrives(self, seconds):
        try:
            kind, data = self.receive(seconds)
        except socket.timeout:
            return True
        raise Failure(f"expected silence, got {data[:200]!r}")

    def request(self, obj, binary=False):
        text = json.dumps(obj)
        if binary:
            self.send_binary(text.encode())
        else:
            self.send_text(text)
        return self.receive_json()

    def answer_after_notifications(self, obj):
        """The answer to obj; notifications that come before it are dropped. For a new holder,
        which may still be told of a change made before it took control ("ST_STP")."""
        answer = self.request(obj)
        while "notification" in answer:
            answer = self.receive_json()
        return answer


def ws_frame(opcode, payload, fin=True):
    """One client frame (masked, as a client's must be), for peers that send frames in bulk."""
    header = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        header += bytes([0x80 | n])
    elif n < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    return header + mask + _mask(payload, mask)


def _mask(payload, mask):
    # XOR through one big integer: fast enough for megabytes
    if not payload:
        return b""
    key = (mask * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(len(payload), "big")


def error_of(answer):
    """(status, msg, details) of an answer."""
    description = answer.get("error-description", {})
    return answer["status"], description.get("msg"), description.get("details")


def add_loopback_addresses(addresses):
    """Puts IPv6 addresses on lo (in the test's own network namespace), so that peers can come from
    many addresses of one /64, or from other /64s; no duplicate address detection holds them up."""
    lines = "".join(f"addr replace {address}/64 dev lo nodad\n" for address in addresses)
    subprocess.run(["ip", "-batch", "-"], input=lines.encode(), check=True, timeout=60)


# --- input datagrams ------------------------------------------------------------------------


def input_packet(buttons=0, stick=None, directions=0, kind=2, padding=0):
    has_stick = 1 if stick is not None else 0
    x, y = stick if stick is not None else (0, 0)
    return struct.pack("<IIBhhBIHB", buttons, 0, has_stick, x, y, directions, padding, 0, kind)


def send_datagram(data, source="127.0.0.1", port=INPUT_PORT):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(data, ("127.0.0.1", port))


# --- media ------------------------------------------------------------------------------------


def read_tcp(port, seconds, source="127.0.0.1", limit=64 << 20):
    """What a media port sends within the given time after its first byte: (bytes, seconds read)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        # The first byte may take a while on a busy machine: the helper and encoder start.
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        data = bytearray(s.recv(1 << 20))
        first = time.monotonic()
        deadline = first + seconds
        while data and time.monotonic() < deadline and len(data) < limit:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return bytes(data), time.monotonic() - first


def tcp_refused_or_closed(port, source="127.0.0.1", wait=2.0):
    """True when a media client from source gets no bytes: refused, or closed at once."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.settimeout(wait)
        try:
            s.connect(("127.0.0.1", port))
        except (ConnectionRefusedError, socket.timeout):
            return True
        try:
            return s.recv(4096) == b""
        except (ConnectionResetError, socket.timeout):
            return True


def ffprobe(data, suffix):
    path = os.path.join(os.environ.get("VELMOR_ENV_DIR", "/tmp"), f"media-{os.getpid()}-{time.monotonic_ns()}.{suffix}")
    with open(path, "wb") as f:
        f.write(data)
    try:
        out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path],
                             capture_output=True, timeout=120, check=False)
        streams = json.loads(out.stdout.decode() or "{}").get("streams", [])
        return streams
    finally:
        os.unlink(path)


# --- the X server -----------------------------------------------------------------------------


def x_display():
    from Xlib import display
    return display.Display()


def pressed_keycodes(d):
    keymap = d.query_keymap()
    return {byte * 8 + bit for byte, value in enumerate(keymap) for bit in range(8) if value & (1 << bit)}


# --- running a table of scenarios ------------------------------------------------------------


def run_scenarios(area, scenarios, *args):
    """Runs each scenario with `args`; when the first is a Program that has ended, the rest
    are left out."""
    program = args[0] if args and isinstance(args[0], Program) else None
    passed = failed = 0
    for name, scenario in scenarios:
        started = time.monotonic()
        try:
            scenario(*args)
            passed += 1
            print(f"PASS {area}: {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:  # one scenario's fault is reported, the rest still run
            failed += 1
            print(f"FAIL {area}: {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
            if program:
                # What the program saw is what explains a failure on a machine we can't see.
                print(f"the program's log, last lines:\n{program.log_tail()}", flush=True)
            if program and program.proc and program.proc.poll() is not None:
                print(f"velmor-link ended with {program.proc.returncode}; its console:\n{program.console_tail()}")
                break
    return passed, failed
