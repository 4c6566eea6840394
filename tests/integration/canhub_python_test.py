"""python-can on the CAN hub: CanHubBus nodes talking to each other and to the device's socket.

Run by ctest with Debian's /usr/bin/python3 (for python3-can); CANHUB_PATH names the canhub
program and PYTHONPATH holds platform/canhub/python.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

import can  # noqa: E402

from canhub_bus import CanHubBus  # noqa: E402


class CanHubBusTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="canhub-py-", dir="/tmp")
        self.hub = subprocess.Popen(
            [os.environ["CANHUB_PATH"], "--dir", self.dir, "--bus", "can0"],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.assertEqual(self.hub.stdout.readline(), "ready\n")

    def tearDown(self):
        self.hub.terminate()
        self.assertEqual(self.hub.wait(timeout=5), 0)
        self.hub.stdout.close()
        shutil.rmtree(self.dir)

    def admin(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(self.dir, "admin"))
            s.sendall(line.encode() + b"\n")
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return reply.decode().splitlines()

    def test_two_buses_exchange_frames(self):
        messages = [
            can.Message(channel="can0", arbitration_id=0x705, data=[5], is_extended_id=False),
            can.Message(channel="can0", arbitration_id=0x1ABCDE, data=range(8)),
            can.Message(
                channel="can0", arbitration_id=0x123, is_remote_frame=True, dlc=4,
                is_extended_id=False,
            ),
        ]
        with CanHubBus(channel="can0", dir=self.dir) as a, CanHubBus(
            channel="can0", dir=self.dir
        ) as b:
            for msg in messages:
                a.send(msg)
                got = b.recv(timeout=10)
                self.assertIsNotNone(got)
                self.assertTrue(msg.equals(got, timestamp_delta=None), got)
            self.assertIsNone(a.recv(timeout=0.1), "a frame came back to its sender")

    def test_frames_meet_the_device_socket_in_can_frame_layout(self):
        self.assertEqual(self.admin("up can0"), ["ok"])
        os.environ["CANHUB_DIR"] = self.dir  # the default directory
        try:
            bus = CanHubBus(channel="can0")
        finally:
            del os.environ["CANHUB_DIR"]
        with bus, socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as device:
            device.connect(os.path.join(self.dir, "can0"))
            device.settimeout(10)
            bus.send(can.Message(arbitration_id=0x181, data=[1, 2, 3], is_extended_id=False))
            self.assertEqual(device.recv(64), struct.pack("<IB3x8s", 0x181, 3, b"\x01\x02\x03"))
            device.send(struct.pack("<IB3x8s", 0x80000000 | 0x12345, 2, b"\xaa\xbb"))
            got = bus.recv(timeout=10)
            self.assertEqual((got.arbitration_id, got.is_extended_id), (0x12345, True))
            self.assertEqual(bytes(got.data), b"\xaa\xbb")

    def test_a_missing_hub_is_an_initialization_error(self):
        with self.assertRaises(can.CanInitializationError):
            CanHubBus(channel="can9", dir=self.dir)


if __name__ == "__main__":
    unittest.main(verbosity=2)
