"""scripts/run.sh as a user drives it: started from a terminal, stopped with Ctrl-C (SIGINT to
the script's whole process group), and started a second time while one runs.

Run by ctest in private mount and network namespaces (its own /tmp and loopback), with
Debian's /usr/bin/python3; BUILD_DIR names the complete build tree the script runs from.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "scripts", "run.sh")
BUILD = os.environ["BUILD_DIR"]
PORTS = (6379, 5020, 61194)  # Redis, Modbus TCP, the PLC IDE
SOCKETS = ("/tmp/redis.sock", "/tmp/changecast.sock")
CHILDREN = {"redis-server", "regrelay", "nodeherald", "canhub", "m4sim"}


def as_from_a_terminal():
    # A job that a terminal's shell starts: SIGINT at its default, whatever ctest left.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_script(state, **kwargs):
    return subprocess.Popen(
        [RUN, "--no-build", "--build", BUILD, "--state", state],
        stdin=subprocess.DEVNULL,
        start_new_session=True,  # a process group of its own, as a terminal's job
        preexec_fn=as_from_a_terminal,
        **kwargs,
    )


def descendants(pid):
    """Every process below pid, found through the parents in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), name))
    found, todo = {}, [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            found[child] = name
            todo.append(child)
    return found


def accepts(address):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(address if family == socket.AF_UNIX else ("127.0.0.1", address))
            return True
        except OSError:
            return False


def stale_socket_file(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)  # closed without listening: the file stays, nothing answers


def wait_for_texts(path, texts, timeout):
    """Whether every one of texts shows in the file at path within timeout seconds (woken by
    inotify whenever the file is written)."""
    libc = ctypes.CDLL(None, use_errno=True)
    in_modify = 0x2
    watch = libc.inotify_init1(os.O_CLOEXEC)
    if watch < 0 or libc.inotify_add_watch(watch, path.encode(), in_modify) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    deadline = time.monotonic() + timeout
    try:
        while True:
            with open(path, errors="replace") as f:
                content = f.read()
            if all(text in content for text in texts):
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if select.select([watch], [], [], left)[0]:
                os.read(watch, 4096)
    finally:
        os.close(watch)


class Terminal:
    """A pseudo-terminal whose output is gathered until the last process holding it ends."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO: no process holds the terminal any more
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def text(self, timeout):
        """Everything written, once every holder has closed it (after at most timeout seconds)."""
        self.reader.join(timeout)
        return b"".join(self.chunks).decode(errors="replace")

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Controller:
    """One scripts/run.sh, started and watched until its banner says it runs."""

    def __init__(self, state):
        self.lines = []
        self.ready = threading.Event()
        self.script = run_script(state, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.script.stdout:
            self.lines.append(line)
            if line.startswith("Stop with Ctrl-C."):
                self.ready.set()

    def wait_ready(self, timeout=90):
        if not self.ready.wait(timeout):
            self.kill()
            raise AssertionError("run.sh did not start:\n" + "".join(self.lines[-40:]))

    def close(self):
        if self.script.poll() is None:
            self.kill()
        self.reader.join()
        self.script.stdout.close()

    def kill(self):
        for pid in descendants(self.script.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.script.kill()
        self.script.wait()


def wait_gone(pids, timeout):
    """The processes of pids that have not ended within timeout seconds (a zombie has ended)."""
    handles = {}
    for pid in pids:
        try:
            handles[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    try:
        while handles:
            left = deadline - time.monotonic()
            ready, _, _ = select.select(list(handles), [], [], max(0.0, left))
            if not ready:
                break
            for fd in ready:
                os.close(fd)
                del handles[fd]
        return set(handles.values())
    finally:
        for fd in handles:
            os.close(fd)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="run-state-", dir="/tmp")

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def start(self):
        controller = Controller(self.state)
        self.addCleanup(controller.close)
        controller.wait_ready()
        return controller

    def test_ctrl_c_ends_every_process_every_time(self):
        # Files of a server that was killed: a start replaces them.
        for path in SOCKETS:
            stale_socket_file(path)
        for round in range(20):
            # Every other round the user presses Ctrl-C twice: the second one lands in the stop.
            presses = 1 + round % 2
            controller = self.start()
            # The last daemons may still be on their way through setsid and env to their own
            # programs when the banner comes.
            deadline = time.monotonic() + 30
            processes = descendants(controller.script.pid)
            while not CHILDREN <= set(processes.values()) and time.monotonic() < deadline:
                time.sleep(0.05)
                processes = descendants(controller.script.pid)
            self.assertLessEqual(CHILDREN, set(processes.values()), "not all children ran")
            os.killpg(controller.script.pid, signal.SIGINT)
            if presses == 2:
                time.sleep(0.1)
                try:
                    os.killpg(controller.script.pid, signal.SIGINT)
                except ProcessLookupError:
                    pass  # already stopped
            left = wait_gone([controller.script.pid, *processes], timeout=5)
            if left:
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.fail(
                    f"round {round} ({presses} Ctrl-C): still running 5 s later: "
                    + ", ".join(f"{processes.get(p, 'run.sh')} ({p})" for p in sorted(left))
                )
            controller.script.wait()
            for path in SOCKETS:
                self.assertFalse(os.path.exists(path), f"round {round}: {path} left behind")
            for port in PORTS:
                self.assertFalse(accepts(port), f"round {round}: port {port} still accepts")

    def test_a_start_is_quiet_and_colours_only_the_terminal(self):
        # Standard output into a file (the server and regrelay log there), standard error on a
        # terminal (nodeherald logs there); the daemons colour their lines unless NO_COLOR is set.
        log = os.path.join(self.state, "out.log")
        os.makedirs(self.state, exist_ok=True)
        terminal = Terminal()
        self.addCleanup(terminal.close)
        env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        env["TERM"] = "xterm"
        with open(log, "wb") as out:
            script = run_script(self.state, stdout=out, stderr=terminal.slave, env=env)
        os.close(terminal.slave)
        terminal.slave = -1
        processes = {}

        def stop():
            for pid in [script.pid, *processes]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            script.wait()

        self.addCleanup(stop)
        # The banner, and a line that regrelay logged.
        ready = wait_for_texts(log, ["Stop with Ctrl-C.", " regrelay: "], timeout=90)
        processes = descendants(script.pid)
        if not ready:
            with open(log, errors="replace") as f:
                self.fail("run.sh did not start:\n" + f.read()[-3000:])
        os.killpg(script.pid, signal.SIGINT)
        self.assertFalse(wait_gone([script.pid, *processes], timeout=10), "still running")
        script.wait()
        on_terminal = terminal.text(timeout=10)
        with open(log, errors="replace") as f:
            in_file = f.read()

        # No diagnostic of bash about the script (such as a warning on its coprocesses).
        for name, text in (("file", in_file), ("terminal", on_terminal)):
            self.assertIsNone(re.search(r"run\.sh: line \d+: ", text), f"{name}:\n{text}")
        self.assertNotIn("\x1b[", in_file)
        self.assertIn("nodeherald] Start service.", on_terminal)
        self.assertRegex(on_terminal, r"\x1b\[[0-9;]*m *INFO", "nodeherald lost its colours")

    def test_second_start_while_one_runs_is_refused_at_once(self):
        first = self.start()
        platform = os.path.join(self.state, "platform")
        remoteproc = os.path.join(platform, "sys/class/remoteproc/remoteproc0/state")
        with open(remoteproc) as f:
            self.assertEqual(f.read().strip(), "running")

        second = run_script(self.state, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = second.communicate(timeout=10)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("already runs from this checkout", err)

        # The first one goes on undisturbed: the simulated coprocessor still runs and is linked.
        with open(remoteproc) as f:
            self.assertEqual(f.read().strip(), "running")
        self.assertTrue(os.path.exists(os.path.join(platform, "dev/ttyRPMSG0")))
        status = subprocess.run(
            ["redis-cli", "-s", "/tmp/redis.sock", "STATUS_M4"], capture_output=True, text=True
        )
        self.assertEqual(status.stdout.strip(), "M4 is running. A7 is communicating with M4")
        self.assertTrue(first.script.poll() is None)

        os.killpg(first.script.pid, signal.SIGINT)
        first.script.wait(timeout=10)

    def test_start_refused_while_something_else_serves_on_its_sockets_or_ports(self):
        cases = [*SOCKETS, *PORTS]
        for address in cases:
            with self.subTest(address=address):
                family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
                with socket.socket(family, socket.SOCK_STREAM) as listener:
                    if family == socket.AF_INET:
                        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind(address if isinstance(address, str) else ("127.0.0.1", address))
                    listener.listen()
                    state = os.path.join(self.state, "fresh")
                    script = run_script(
                        state, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
                    )
                    out, err = script.communicate(timeout=10)
                if family == socket.AF_UNIX:
                    os.unlink(address)
                self.assertEqual(script.returncode, 1)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(f"accepts connections on {'' if isinstance(address, str) else 'port '}{address}", err)
                self.assertFalse(os.path.exists(state), "the refused start created its state")


if __name__ == "__main__":
    unittest.main(verbosity=2)
