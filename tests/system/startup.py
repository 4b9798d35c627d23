"""Start-up: the program as a user starts it, from another working folder, and a second copy."""

import os
import subprocess

from harness import check, check_equal, shm_objects, wait_for


def helper_log(program):
    path = os.path.join(os.path.dirname(program.log_path), "velmor-vp-log.txt")
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def screen_host_runs_as_its_child_from_another_working_folder(program):
    helpers = wait_for(program.helpers, 20, "screen-host as the program's child")
    check_equal(len(helpers), 1, "screen-host children")
    wait_for(lambda: shm_objects() - program.shm_before, 20, "the frame channel in /dev/shm")
    wait_for(lambda: "Screen-Host started" in helper_log(program), 10, "screen-host's own log file")


def the_log_file_has_the_two_start_lines(program):
    log = program.log_text()
    check_equal((log.count("App started:      "), log.count("App started, UTC: ")), (1, 1), "start lines")


def a_second_start_exits_0_and_leaves_the_first_running(program):
    second = subprocess.run([program.path], cwd="/", env=program.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    check_equal(second.returncode, 0, "exit code of a second start")
    check(b"Another instance already running. Exiting..." in second.stdout, f"a second start said {second.stdout!r}")
    log = program.log_text()
    check_equal((log.count("App started:      "), log.count("App started, UTC: ")), (2, 2),
                "start lines after a second start")
    check(program.proc.poll() is None, "the first instance ended")


SCENARIOS = [
    ("screen-host runs as its child, started from another working folder",
     screen_host_runs_as_its_child_from_another_working_folder),
    ("the log file has the two start lines", the_log_file_has_the_two_start_lines),
    ("a second start exits 0 and leaves the first running", a_second_start_exits_0_and_leaves_the_first_running),
]
