"""What an abrupt end leaves behind: velmor-link killed during a stream, its X server ended under
it, and the frame channels that crashes of earlier runs left in /dev/shm:

    leftovers.py PATH-TO-velmor-link

Meant to run inside scripts/with-env --x11 --pulse --netns. Each scenario starts a program of
its own, one after the other (one instance at a time). This process adopts the orphaned helpers
(a child subreaper), so it sees how screen-host ended.
"""

import ctypes
import os
import secrets
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (Failure, Program, channel_prefix, check, check_equal, log_text, program_env,  # noqa: E402
                     run_scenarios, shm_objects, wait_for)
from lifecycle import own_helpers  # noqa: E402
from media import H264  # noqa: E402
from media import start as start_stream  # noqa: E402
from sessions import A, fresh_holder  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
# The channel's header: magic "VFC3", the closed flag, the sending process.
CHANNEL_MAGIC = 0x56464333
CHANNEL_HEADER = 4096


def helper_status(pid, timeout=10):
    """The wait status of screen-host `pid`, adopted by this process once its parent is gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            raise Failure(f"screen-host {pid} was not adopted by the test") from None
        if done == pid:
            return status
        time.sleep(0.01)
    raise Failure(f"screen-host {pid} did not end within {timeout} s")


def describe(status):
    if os.WIFEXITED(status):
        return f"exit code {os.WEXITSTATUS(status)}"
    return f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"status {status}"


def expect_helper_gone_cleanly(helper, shm_before, how):
    status = helper_status(helper)
    # Ended by its own shutdown (the connection or the parent's death), not cut short by a
    # second signal (143) or killed before it could close its channel.
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1,
          f"screen-host after {how}: {describe(status)}, expected exit code 1")
    left = shm_objects() - shm_before
    check(not left, f"left in /dev/shm after {how}: {sorted(left)}")


def killing_velmor_link_during_a_stream_leaves_no_channel(program_path):
    # The parent-death signal comes once for every thread of velmor-link that ends.
    for attempt in range(4):
        shm_before = shm_objects()
        program = Program(program_path).start()
        device = None
        try:
            device = fresh_holder(A)
            start_stream(device, H264)
            helper = wait_for(program.helpers, 10, "screen-host to run")[0]
            check(shm_objects() - shm_before, "no frame channel while streaming")
            program.proc.kill()
            program.proc.wait()
            expect_helper_gone_cleanly(helper, shm_before, f"SIGKILL of velmor-link (run {attempt + 1})")
        finally:
            if device:
                device.close(abrupt=True)
            program.kill()


def the_end_of_its_x_server_leaves_no_channel(program_path):
    for attempt in range(3):
        shm_before = shm_objects()
        with tempfile.TemporaryFile() as display_out:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                                     "-noreset"], stdout=display_out, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            try:
                def display():
                    display_out.seek(0)
                    text = display_out.read().decode().strip()
                    return text and f":{text}"
                program = Program(program_path)
                program.env = program_env(DISPLAY=wait_for(display, 30, "Xvfb's display number"))
                program.start()
                try:
                    helper = wait_for(program.helpers, 30, "screen-host to run")[0]
                    wait_for(lambda: shm_objects() - shm_before, 10, "the frame channel")
                    xvfb.kill()
                    xvfb.wait()
                    program.proc.wait(30)
                    expect_helper_gone_cleanly(helper, shm_before, f"the end of the X server (run {attempt + 1})")
                finally:
                    program.kill()
            finally:
                if xvfb.poll() is None:
                    xvfb.kill()
                    xvfb.wait()


def channel_object(owner):
    """A frame channel of this session, set up by process `owner`, left as a killed sender leaves it."""
    name = f"{channel_prefix()}ipc-addr-{secrets.token_hex(16)}"
    fd = os.open(f"/dev/shm/{name}", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(struct.pack("<IIi", CHANNEL_MAGIC, 0, owner).ljust(CHANNEL_HEADER, b"\0"))
    return name


def a_start_removes_channels_whose_owner_is_gone(program_path):
    # A helper that crashed, or a session that ended abruptly, left its channel; a channel
    # whose owner still runs (another instance's) stays.
    ended = subprocess.Popen(["true"])
    ended.wait()
    stale = channel_object(ended.pid)
    live = channel_object(os.getpid())
    try:
        program = Program(program_path).start()
        try:
            wait_for(lambda: program.helpers(), 10, "screen-host to run")
            wait_for(lambda: stale not in shm_objects(), 10, "the abandoned channel to be removed")
            check(live in shm_objects(), "the channel of a live owner was removed")
            # Lines reach the file from the logging thread: on a busy machine, a moment after the removal.
            wait_for(lambda: "Removed 1 abandoned frame channel(s)" in log_text("velmor-vp-log.txt"), 10,
                     "the removal to be logged")
            check_equal(program.terminate(), 0, "exit code after SIGTERM")
        finally:
            program.kill()
    finally:
        for name in (stale, live):
            try:
                os.unlink(f"/dev/shm/{name}")
            except FileNotFoundError:
                pass


SCENARIOS = [
    ("killing velmor-link during a stream leaves no channel", killing_velmor_link_during_a_stream_leaves_no_channel),
    ("the end of its X server leaves no channel", the_end_of_its_x_server_leaves_no_channel),
    ("a start removes channels whose owner is gone", a_start_removes_channels_whose_owner_is_gone),
]


def main():
    program = os.path.abspath(sys.argv[1])
    check_equal(ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0, "prctl")
    passed, failed = run_scenarios("leftovers", SCENARIOS, program)
    leftover_helpers = own_helpers()
    if leftover_helpers:
        failed += 1
        print(f"FAIL leftovers: screen-host still runs: {leftover_helpers}")
    print(f"system-leftovers: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
