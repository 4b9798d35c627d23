"""Start and stop as a user, a service manager and a terminal do them, and the messages a user
gets when something is missing:

    lifecycle.py PATH-TO-velmor-link PATH-TO-scripts/with-env

Meant to run inside scripts/with-env --x11 --pulse --netns. Each scenario starts a program of
its own, one after the other (one instance at a time).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (INPUT_PORT, Failure, Program, answers_ping, check, check_equal, log_text, run_scenarios,  # noqa: E402
                     proc_children, process_name, program_env, shm_objects, wait_for)

# SIGHUP, SIGINT and SIGTERM in /proc/PID/status's SigBlk mask.
QUIT_SIGNAL_BITS = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def start(argv, **popen):
    """Starts argv with its output in a file; returns (process, output file)."""
    out = tempfile.TemporaryFile(dir=os.environ.get("VELMOR_ENV_DIR"))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd="/", **popen)
    return proc, out


def output_of(out):
    out.seek(0)
    return out.read().decode("utf-8", "replace")


def signal_mask(pid, field):
    """A signal mask of /proc/PID/status ("SigBlk", "SigIgn"); 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def quit_signals_held(pid):
    return signal_mask(pid, "SigBlk") & QUIT_SIGNAL_BITS == QUIT_SIGNAL_BITS


def default_quit_signals():
    """For a child: the runner may have been started with some of them ignored (a shell's
    background job ignores SIGINT); what the program does with each depends on it."""
    for s in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)


def own_helpers():
    """screen-host processes of this test's environment, whoever their parent is now."""
    marker = b"XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"].encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and process_name(entry) == "screen-host":
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def ended(proc, timeout=60):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failure(f"did not end within {timeout} s")


def nothing_left_behind(shm_before):
    wait_for(lambda: not own_helpers(), 10, "screen-host to end")
    left = shm_objects() - shm_before
    check(not left, f"left in /dev/shm: {sorted(left)}")


def signals_during_start_up_end_it_in_order(program, with_env):
    # As early as the program can take them: from main's first instruction on, they are held.
    # A second signal right after the first (Ctrl+C twice, a stop sent twice) changes nothing.
    for signals in ([signal.SIGTERM], [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]):
        before = log_text().count("Quitting on signal")
        shm_before = shm_objects()
        proc, out = start([program, "-v"], env=program_env(), preexec_fn=default_quit_signals)
        wait_for(lambda: quit_signals_held(proc.pid) or proc.poll() is not None, 60, "main to begin", step=0.002)
        for s in signals:
            proc.send_signal(s)
        check_equal(ended(proc), 0, f"exit code after {[s.name for s in signals]} during start-up")
        lines = [line for line in log_text().splitlines() if "Quitting on signal" in line][before:]
        check_equal(len(lines), 1, "quitting lines")
        check(any(lines[0].endswith(f"Quitting on signal {int(s)}") for s in signals), f"quitting line: {lines[0]!r}")
        nothing_left_behind(shm_before)


def a_signal_its_starter_ignored_leaves_it_running(program, with_env):
    # nohup, a background job of a script (no job control: SIGINT ignored) and `trap ''` all
    # mean the signal to stay ignored, in the program as in any other; SIGTERM still ends it.
    starters = [
        ("nohup", ["nohup"], False, signal.SIGHUP),
        ("a background job of sh", ["sh", "-c", '"$0" "$@" & wait $!'], True, signal.SIGINT),
        ("trap '' HUP", ["sh", "-c", 'trap "" HUP; exec "$0" "$@"'], False, signal.SIGHUP),
    ]
    for name, starter, in_background, ignored in starters:
        before = log_text().count("Quitting on signal")
        shm_before = shm_objects()
        proc, out = start(starter + [program, "-v"], env=program_env(), preexec_fn=default_quit_signals)
        pid = proc.pid
        try:
            if in_background:
                children = wait_for(lambda: proc_children(proc.pid) or proc.poll() is not None, 60, "the job")
                check(proc.poll() is None, f"{name}: the shell ended with {proc.returncode}:\n{output_of(out)}")
                pid = children[0]
            wait_for(lambda: answers_ping(proc), 60, f"{name}: the control server to answer ping", step=0.2)
            bit = 1 << (ignored - 1)
            check(signal_mask(pid, "SigIgn") & bit and not signal_mask(pid, "SigBlk") & bit,
                  f"{name}: {ignored.name} not ignored and unheld: SigIgn {signal_mask(pid, 'SigIgn'):x}, "
                  f"SigBlk {signal_mask(pid, 'SigBlk'):x}")
            os.kill(pid, ignored)
            try:
                proc.wait(3)
                raise Failure(f"{name}: {ignored.name} ended it with {proc.returncode}")
            except subprocess.TimeoutExpired:
                pass
            wait_for(lambda: answers_ping(proc), 30, f"{name}: ping after {ignored.name}", step=0.2)
            os.kill(pid, signal.SIGTERM)
            check_equal(ended(proc), 0, f"{name}: exit code after {ignored.name}, then SIGTERM")
        finally:
            if proc.poll() is None:
                for left in {pid, proc.pid}:
                    os.kill(left, signal.SIGKILL)
                proc.wait()
        lines = [line for line in log_text().splitlines() if "Quitting on signal" in line][before:]
        check(len(lines) == 1 and lines[0].endswith("Quitting on signal 15"), f"{name}: quitting lines {lines}")
        nothing_left_behind(shm_before)


def without_an_x_display_it_says_so_and_exits_1(program, with_env):
    for display in (None, ":65000"):
        proc, out = start([program], env=program_env(DISPLAY=display, QT_QPA_PLATFORM=None))
        code = ended(proc)
        text = output_of(out)
        check_equal(code, 1, f"exit code with DISPLAY={display}")
        lines = [line for line in text.splitlines() if "No X display found" in line]
        check(len(lines) == 1 and "scripts/run" in lines[0], f"with DISPLAY={display} it said:\n{text}")
        check("Aborted" not in text and "could not connect to display" not in text, f"Qt's abort:\n{text}")


def a_taken_input_port_and_a_missing_helper_are_named(program, with_env):
    # A copy of the program (its first stage and the program proper) alone in a folder:
    # screen-host is not beside it.
    folder = tempfile.mkdtemp(dir=os.environ.get("VELMOR_ENV_DIR"))
    lonely = os.path.join(folder, "velmor-link")
    shutil.copy2(program, lonely)
    shutil.copy2(program + "-program", lonely + "-program")
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", INPUT_PORT))
    try:
        proc, out = start([lonely], env=program_env())
        port_line = f"User input server can't listen on port {INPUT_PORT}, controller input is off: Address already in use"
        helper_line = f"Can't start screen-host {folder}/screen-host: No such file or directory"
        wait_for(lambda: port_line in log_text() and helper_line in log_text() or proc.poll() is not None, 90,
                 "the two error lines")
        check(proc.poll() is None, f"the program ended early with {proc.returncode}:\n{output_of(out)}")
        proc.send_signal(signal.SIGTERM)
        check_equal(ended(proc), 0, "exit code after SIGTERM")
        check("QSystemTrayIcon::setVisible: No Icon set" not in output_of(out), "the tray icon warning")
    finally:
        holder.close()
        shutil.rmtree(folder, ignore_errors=True)


def ctrl_c_on_the_headless_run_ends_the_program_then_its_servers(program, with_env):
    # What scripts/run does without a display, in a terminal of its own: Ctrl+C sends SIGINT to
    # the terminal's foreground process group, which is the wrapper's.
    shm_before = shm_objects()
    env = program_env(DISPLAY=None, PULSE_SERVER=None)
    # A shell gives its foreground jobs SIGINT's default action; ours may have inherited it ignored
    # from a background start, and bash cannot trap a signal that was ignored when it started.
    proc, out = start([with_env, "--x11", "--pulse", "--program", "--", program, "-v"], env=env,
                      start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def services():
        children = proc_children(proc.pid)
        return [pid for pid in children if process_name(pid) in ("Xvfb", "pulseaudio")]

    servers = wait_for(lambda: len(services()) == 2 and services(), 60, "Xvfb and PulseAudio")
    wait_for(lambda: own_helpers() or proc.poll() is not None, 90, "screen-host")
    check(proc.poll() is None, f"the run ended early:\n{output_of(out)}")
    os.killpg(proc.pid, signal.SIGINT)
    code = ended(proc)
    text = output_of(out)
    check_equal(code, 0, f"exit code after Ctrl+C; output:\n{text}")
    check("X11 connection broke" not in text, f"the program lost its display:\n{text}")
    check("Quitting on signal 15" in log_text(), "the program's orderly quit")
    for pid in servers:
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, f"{process_name(pid)} to end")
    nothing_left_behind(shm_before)


def with_no_session_bus_it_starts_without_starting_one(program, with_env):
    # A console log-in, a container: no session bus to find. The D-Bus library behind Qt's X11
    # platform would run dbus-launch to start one and wait for its answer; here that answer
    # never comes. The program neither runs it nor waits: it answers and ends as usual.
    folder = tempfile.mkdtemp(dir=os.environ.get("VELMOR_ENV_DIR"))
    ran = os.path.join(folder, "dbus-launch-ran")
    fake = os.path.join(folder, "dbus-launch")
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\necho $$ > '{ran}'\nexec sleep 300\n")
    os.chmod(fake, 0o755)
    quiet = Program(program, args=("-v",))
    quiet.env = program_env(DBUS_SESSION_BUS_ADDRESS=None, PATH=folder + ":" + os.environ["PATH"])
    try:
        quiet.start()
        check(not os.path.exists(ran), "the program ran dbus-launch")
        check_equal(quiet.terminate(), 0, "exit code after SIGTERM")
    finally:
        quiet.kill()
        try:
            with open(ran) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        shutil.rmtree(folder, ignore_errors=True)


SCENARIOS = [
    ("signals during start-up end it in order", signals_during_start_up_end_it_in_order),
    ("a signal its starter ignored leaves it running", a_signal_its_starter_ignored_leaves_it_running),
    ("without an X display it says so and exits 1", without_an_x_display_it_says_so_and_exits_1),
    ("a taken input port and a missing helper are named", a_taken_input_port_and_a_missing_helper_are_named),
    ("Ctrl+C on the headless run ends the program, then its servers",
     ctrl_c_on_the_headless_run_ends_the_program_then_its_servers),
    ("with no session bus it starts without starting one", with_no_session_bus_it_starts_without_starting_one),
]


def main():
    program, with_env = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    passed, failed = run_scenarios("lifecycle", SCENARIOS, program, with_env)
    print(f"system-lifecycle: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
