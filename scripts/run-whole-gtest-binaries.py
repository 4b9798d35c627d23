#!/usr/bin/python3
"""Runs every GoogleTest binary of a build once as a whole, after CTest has run each of its
cases in a process of its own: a case that only passes alone (state left by an earlier
case, such as log lines or a logger's severity) fails here.

Usage: run-whole-gtest-binaries.py <build dir> <jobs> [ctest selection arguments...]

Each binary runs with the wrapper and environment that CTest gives its cases (scripts/with-env
with the services it needs), in its cases' working folder, with the sum of their time limits.
Binaries run side by side, as CTest's cases do. The last line of output is
"<passed> <failed>", counted in binaries, for the caller.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import time

MAX_TIMEOUT = 1800

# Binaries whose cases still depend on running in a process (and display, sound server) of
# their own: a later case finds what an earlier one left (a changed display mode, a sound
# server connection). They are listed, not run, until their cases clean up after themselves;
# take a name out once its binary passes whole.
KNOWN_TO_FAIL_WHOLE = set()


def binaries(build, selection):
    listing = subprocess.run(["ctest", "--show-only=json-v1", *selection], cwd=build,
                             check=True, capture_output=True, text=True).stdout
    groups = {}
    for test in json.loads(listing).get("tests", []):
        command = test.get("command") or []
        cut = next((i for i, arg in enumerate(command) if arg.startswith("--gtest_filter=")), None)
        if cut is None:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        key = tuple(command[:cut])
        group = groups.setdefault(key, {"command": list(key), "timeout": 0.0,
                                        "cwd": props.get("WORKING_DIRECTORY", build),
                                        "env": props.get("ENVIRONMENT", []), "cases": 0})
        group["timeout"] += float(props.get("TIMEOUT", 1500))
        group["cases"] += 1
    return list(groups.values())


def run(build, group):
    name = os.path.basename(group["command"][-1])
    env = dict(os.environ)
    for item in group["env"]:
        var, _, value = item.partition("=")
        env[var] = value
    log = os.path.join(build, "whole-binary-logs", name + ".log")
    started = time.monotonic()
    with open(log, "w") as out:
        try:
            rc = subprocess.run(group["command"], cwd=group["cwd"], env=env, stdout=out,
                                stderr=subprocess.STDOUT,
                                timeout=min(group["timeout"], MAX_TIMEOUT)).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    return name, group["cases"], rc, time.monotonic() - started, log


def main():
    build, jobs, selection = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    os.makedirs(os.path.join(build, "whole-binary-logs"), exist_ok=True)
    groups = binaries(build, selection)
    for name in sorted(os.path.basename(g["command"][-1]) for g in groups):
        if name in KNOWN_TO_FAIL_WHOLE:
            print(f"  whole {name}: not run, its cases do not yet pass in one process", flush=True)
    groups = [g for g in groups if os.path.basename(g["command"][-1]) not in KNOWN_TO_FAIL_WHOLE]
    passed = failed = 0
    print(f"Running {len(groups)} test binaries whole, each once", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for name, cases, rc, seconds, log in pool.map(lambda g: run(build, g), groups):
            if rc == 0:
                passed += 1
                print(f"  whole {name} ({cases} cases): passed  {seconds:.1f} s", flush=True)
                continue
            failed += 1
            print(f"  whole {name} ({cases} cases): FAILED ({rc})  {seconds:.1f} s, log {log}", flush=True)
            with open(log, errors="replace") as text:
                lines = text.readlines()
            failing = [line for line in lines if line.startswith("[  FAILED  ]")]
            sys.stdout.writelines(failing or lines[-60:])
    print(f"{passed} {failed}")


if __name__ == "__main__":
    main()
