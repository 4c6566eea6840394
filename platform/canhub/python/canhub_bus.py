"""A python-can bus on a canhub bus: joins DIR/<channel>.peer as another node on the wire.

    from canhub_bus import CanHubBus
    with CanHubBus(channel="can0", dir="/tmp/canhub") as bus:   # dir defaults to $CANHUB_DIR
        bus.send(can.Message(arbitration_id=0x705, data=[5], is_extended_id=False))
        print(bus.recv(timeout=1.0))

Every packet on the hub is one 16-byte Linux can_frame: can_id (little-endian, bit 31 extended,
bit 30 remote request, bit 29 error), len, three bytes of padding (the last one len8_dlc), and
eight data bytes.
"""

import os
import select
import socket
import struct
import time
from typing import Any, Optional, Tuple

import can

__all__ = ["CanHubBus"]

_FRAME = struct.Struct("<IB2xB8s")
_EFF_FLAG = 0x80000000
_RTR_FLAG = 0x40000000
_ERR_FLAG = 0x20000000
_EFF_MASK = 0x1FFFFFFF
_SFF_MASK = 0x000007FF


def _encode(msg: can.Message) -> bytes:
    if msg.is_fd:
        raise can.CanOperationError("canhub carries classic CAN frames only")
    if msg.dlc > 8 or len(msg.data) > 8:
        raise can.CanOperationError("a classic CAN frame carries at most 8 data bytes")
    can_id = msg.arbitration_id & (_EFF_MASK if msg.is_extended_id else _SFF_MASK)
    if msg.is_extended_id:
        can_id |= _EFF_FLAG
    if msg.is_remote_frame:
        can_id |= _RTR_FLAG
    if msg.is_error_frame:
        can_id |= _ERR_FLAG
    length = msg.dlc if msg.is_remote_frame else len(msg.data)
    return _FRAME.pack(can_id, length, 0, bytes(msg.data).ljust(8, b"\0"))


def _decode(packet: bytes, channel: Any) -> Optional[can.Message]:
    if len(packet) != _FRAME.size:
        return None
    can_id, length, _len8_dlc, data = _FRAME.unpack(packet)
    extended = bool(can_id & _EFF_FLAG)
    remote = bool(can_id & _RTR_FLAG)
    return can.Message(
        timestamp=time.time(),
        arbitration_id=can_id & (_EFF_MASK if extended else _SFF_MASK),
        is_extended_id=extended,
        is_remote_frame=remote,
        is_error_frame=bool(can_id & _ERR_FLAG),
        dlc=length,
        data=None if remote else data[:length],
        channel=channel,
        check=False,
    )


class CanHubBus(can.BusABC):
    """One node on the canhub bus `channel` (for example "can0")."""

    def __init__(
        self,
        channel: str = "can0",
        can_filters: Optional[can.typechecking.CanFilters] = None,
        dir: Optional[str] = None,  # noqa: A002 - the hub's own word for it
        **kwargs: Any,
    ) -> None:
        directory = dir if dir is not None else os.environ.get("CANHUB_DIR")
        if not directory:
            raise can.CanInitializationError("no hub directory: pass dir= or set CANHUB_DIR")
        self.channel = channel
        self.channel_info = f"canhub {directory}/{channel}.peer"
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            self._socket.connect(os.path.join(directory, f"{channel}.peer"))
        except OSError as error:
            self._socket.close()
            raise can.CanInitializationError(
                f"cannot join {self.channel_info}: {error}", error_code=error.errno
            ) from error
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        packet = _encode(msg)
        if timeout is not None:
            _, writable, _ = select.select([], [self._socket], [], timeout)
            if not writable:
                raise can.CanOperationError("the hub did not take the frame in time")
        try:
            self._socket.send(packet)
        except OSError as error:
            raise can.CanOperationError(f"send failed: {error}", error_code=error.errno) from error

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            readable, _, _ = select.select([self._socket], [], [], wait)
            if not readable:
                return None, False
            try:
                packet = self._socket.recv(64)
            except OSError as error:
                raise can.CanOperationError(
                    f"receive failed: {error}", error_code=error.errno
                ) from error
            if not packet:
                raise can.CanOperationError("the hub closed the bus")
            msg = _decode(packet, self.channel)
            if msg is not None:
                return msg, False

    def fileno(self) -> int:
        return self._socket.fileno()

    def shutdown(self) -> None:
        self._socket.close()
        super().shutdown()
