#!/usr/bin/python3
"""Prints every frame of a CAN hub bus, as a node on the wire sees it.

usage: can_watch.py HUB_DIR BUS   (PYTHONPATH must hold platform/canhub/python)
"""
import sys

import can
import canhub_bus


def main() -> None:
    hub_dir, channel = sys.argv[1], sys.argv[2]
    with canhub_bus.CanHubBus(channel=channel, dir=hub_dir) as bus:
        try:
            for message in bus:
                print(message, flush=True)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
