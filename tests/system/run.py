"""Runs one area of the black-box suite against the real program:

    run.py AREA PATH-TO-velmor-link

Meant to run inside scripts/with-env --x11 --pulse --netns (or --pipewire in place of --pulse),
which gives the program its own X server, sound server, network namespace and home folder. Each area starts a fresh program,
plays its scenarios as a device would, then ends the program with SIGTERM and checks that it
left nothing behind.
"""

import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Program, check, check_equal, run_scenarios, shm_objects, wait_for  # noqa: E402


def shut_down_cleanly(program):
    helpers = program.helpers()
    check_equal(program.terminate(), 0, "exit code after SIGTERM")
    wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in helpers), 20, "screen-host to end")
    left = shm_objects() - program.shm_before
    check(not left, f"left in /dev/shm: {sorted(left)}")


def main():
    area, path = sys.argv[1], sys.argv[2]
    scenarios = importlib.import_module(area).SCENARIOS
    program = Program(path)
    passed = failed = 0
    try:
        started = time.monotonic()
        program.start()
        print(f"velmor-link answers after {time.monotonic() - started:.1f} s", flush=True)
        passed, failed = run_scenarios(area, scenarios, program)
        if program.proc.poll() is None:
            passed, failed = (passed + 1, failed) if _ends_cleanly(program) else (passed, failed + 1)
    except Exception as e:
        failed += 1
        print(f"FAIL {area}: {e}\n{program.console_tail() if program.proc else ''}", flush=True)
    finally:
        program.kill()
    print(f"system-{area}: {passed} passed, {failed} failed")
    return 1 if failed else 0


def _ends_cleanly(program):
    try:
        shut_down_cleanly(program)
        print("PASS SIGTERM ends the program with 0, leaving no helper and nothing in /dev/shm")
        return True
    except Exception as e:
        print(f"FAIL SIGTERM ends the program with 0, leaving no helper and nothing in /dev/shm: {e}")
        return False


if __name__ == "__main__":
    sys.exit(main())
