"""Our own tools and scripts answer --help with their usage on standard output and status 0, and
a missing or malformed argument with their usage on standard error and status 2 (never a
traceback, never a start with a half-read command line, never a package install or a build);
can_watch.py ends quietly when the hub stops.

Run by ctest with Debian's /usr/bin/python3; BUILD_DIR names the build tree, PYTHONPATH holds
platform/canhub/python.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ["BUILD_DIR"]
PYTHON = "/usr/bin/python3"

# name: the command that starts it
TOOLS = {
    "changecast_watch": [f"{BUILD}/tools/changecast_watch"],
    "demo_dictionary": [f"{BUILD}/tools/demo_dictionary"],
    "can_send.py": [PYTHON, f"{ROOT}/tools/can_send.py"],
    "can_watch.py": [PYTHON, f"{ROOT}/tools/can_watch.py"],
    "canhub": [f"{BUILD}/platform/canhub/canhub"],
    "m4sim": [f"{BUILD}/platform/m4sim/m4sim"],
    "plc_ide": [f"{BUILD}/tests/support/plc_ide"],
    "modbus_test_slave": [f"{BUILD}/tests/tools/modbus_test_slave"],
    "libmodbus_slave": [f"{BUILD}/tests/tools/libmodbus_slave"],
    "pymodbus_peer.py": [PYTHON, f"{ROOT}/tests/tools/pymodbus_peer.py"],
    "run.sh": [f"{ROOT}/scripts/run.sh"],
    "demo_platform.sh": [f"{ROOT}/scripts/demo_platform.sh"],
    "setup.sh": [f"{ROOT}/scripts/setup.sh"],
    "build.sh": [f"{ROOT}/scripts/build.sh"],
    "test.sh": [f"{ROOT}/scripts/test.sh"],
    "bench.sh": [f"{ROOT}/scripts/bench.sh"],
    "fetch-redismodule-h.sh": [f"{ROOT}/scripts/fetch-redismodule-h.sh"],
}

# Command lines that must be refused with the usage, before the tool does anything.
REFUSED = [
    ("changecast_watch", []),
    ("changecast_watch", ["--bogus"]),
    ("changecast_watch", ["Some/Key", "-x"]),
    ("changecast_watch", ["--"]),
    ("demo_dictionary", ["/tmp/redis.sock", "extra"]),
    ("demo_dictionary", ["--socket"]),
    ("can_send.py", []),
    ("can_send.py", ["/tmp/hub", "can0"]),
    ("can_send.py", ["/tmp/hub", "can0", "not-a-frame"]),
    ("can_send.py", ["/tmp/hub", "can0", "601#00112233445566778899"]),
    ("can_watch.py", []),
    ("can_watch.py", ["/tmp/hub"]),
    ("canhub", []),
    ("m4sim", []),
    ("plc_ide", []),
    ("modbus_test_slave", ["--port"]),
    ("modbus_test_slave", ["--rtu"]),
    ("libmodbus_slave", []),
    ("libmodbus_slave", ["--port"]),
    ("pymodbus_peer.py", []),
    ("pymodbus_peer.py", ["client"]),
    ("run.sh", ["--state"]),
    ("run.sh", ["--bogus"]),
    ("demo_platform.sh", []),
    ("setup.sh", ["--bogus"]),
    ("build.sh", ["--bogus"]),
    ("test.sh", ["--bogus"]),
    ("fetch-redismodule-h.sh", []),
    ("fetch-redismodule-h.sh", ["--bogus"]),
    ("fetch-redismodule-h.sh", ["dir", "extra"]),
]

# What a script would run to install, download, build or start something: stand-ins found first on
# PATH, which write their command line into STARTED and fail.
STARTS = ["apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "mkdir", "setsid",
          "unshare", "redis-server"]
STAND_INS = tempfile.mkdtemp(prefix="tools-usage-")
STARTED = os.path.join(STAND_INS, "started")
for command in STARTS:
    with open(os.path.join(STAND_INS, command), "w") as stand_in:
        stand_in.write(f'#!/bin/sh\necho "{command} $*" >>"{STARTED}"\nexit 1\n')
    os.chmod(os.path.join(STAND_INS, command), 0o755)


def started():
    try:
        with open(STARTED) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(name, args, timeout=120):
    if os.path.exists(STARTED):
        os.unlink(STARTED)
    return subprocess.run(
        TOOLS[name] + args, capture_output=True, text=True, timeout=timeout,
        stdin=subprocess.DEVNULL, env={**os.environ, "PATH": STAND_INS + ":" + os.environ["PATH"]},
    )


class ToolsUsageTest(unittest.TestCase):
    def test_help_prints_usage_and_succeeds(self):
        for name in TOOLS:
            for option in ("--help", "-h"):
                with self.subTest(tool=name, option=option):
                    result = run(name, [option])
                    self.assertEqual(result.returncode, 0, result.stderr + started())
                    self.assertTrue(result.stdout.startswith("usage: "), result.stdout)
                    self.assertEqual(result.stderr, "")
                    self.assertEqual(started(), "", "started something")

    def test_missing_or_bad_arguments_print_usage(self):
        for name, args in REFUSED:
            with self.subTest(tool=name, args=args):
                result = run(name, args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr + started())
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn("usage: ", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(started(), "", "started something")


class CanToolsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="can-tools-")
        self.hub = subprocess.Popen(
            TOOLS["canhub"] + ["--dir", self.dir, "--bus", "can0"], stdout=subprocess.PIPE,
            text=True,
        )
        self.assertEqual(self.hub.stdout.readline(), "ready\n")

    def tearDown(self):
        if self.hub.poll() is None:
            self.hub.terminate()
        self.hub.wait(timeout=5)
        self.hub.stdout.close()
        shutil.rmtree(self.dir)

    def test_watch_shows_a_sent_frame_and_ends_quietly_when_the_hub_stops(self):
        watch = subprocess.Popen(
            TOOLS["can_watch.py"] + [self.dir, "can0"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
        )
        try:
            # A frame sent before the watcher joined the bus goes to nobody: send until one shows.
            for _ in range(20):
                sent = run("can_send.py", [self.dir, "can0", "000#0201"])
                self.assertEqual((sent.returncode, sent.stderr), (0, ""))
                readable, _, _ = select.select([watch.stdout], [], [], 2)
                if readable:
                    break
            line = watch.stdout.readline()
            self.assertRegex(line, r"ID:\s+0+\s.*DL:\s+2\s+02 01")
            self.assertIsNone(watch.poll(), "can_watch.py ended while the hub runs")
            self.hub.terminate()
            self.assertEqual(watch.wait(timeout=10), 0)
            self.assertEqual(watch.stderr.read(), "")
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.wait()
            watch.stdout.close()
            watch.stderr.close()

    def test_send_to_a_hub_that_is_not_there_says_so_in_one_line(self):
        self.hub.terminate()
        self.hub.wait(timeout=5)
        result = run("can_send.py", [self.dir, "can0", "000#0201"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("cannot join", result.stderr)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(STAND_INS, ignore_errors=True)
