#!/usr/bin/python3
"""Sends one frame on a CAN hub bus, written as ID#DATA in hex (000#0201: NMT stop, node 1).

usage: can_send.py HUB_DIR BUS ID#DATA   (PYTHONPATH must hold platform/canhub/python)
"""
import sys

import can
import canhub_bus


def main() -> None:
    hub_dir, channel, frame = sys.argv[1], sys.argv[2], sys.argv[3]
    identifier, _, data = frame.partition("#")
    message = can.Message(arbitration_id=int(identifier, 16), data=bytes.fromhex(data),
                          is_extended_id=len(identifier) > 3)
    with canhub_bus.CanHubBus(channel=channel, dir=hub_dir) as bus:
        bus.send(message)


if __name__ == "__main__":
    main()
