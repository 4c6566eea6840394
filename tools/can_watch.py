#!/usr/bin/python3
"""Prints every frame of a CAN hub bus, as a node on the wire sees it, until the hub stops or
Ctrl-C.

usage: can_watch.py HUB_DIR BUS   (PYTHONPATH must hold platform/canhub/python)
"""
import argparse
import signal
import sys


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Prints every frame of a bus of the CAN hub, as a node on the wire sees it, "
        "until the hub stops or Ctrl-C.",
        epilog="PYTHONPATH must hold platform/canhub/python. Example: can_watch.py var/canhub can0",
    )
    parser.add_argument("hub_dir", metavar="HUB_DIR", help="the hub's directory (canhub --dir)")
    parser.add_argument("bus", metavar="BUS", help="the bus, for example can0")
    args = parser.parse_args()
    # python-can takes a while to import: only once the command line is known to be good.
    import can
    import canhub_bus

    # Ctrl-C and a closed pipe end the watch quietly.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        bus = canhub_bus.CanHubBus(channel=args.bus, dir=args.hub_dir)
    except can.CanError as error:
        print(f"can_watch.py: {error}", file=sys.stderr)
        return 1
    with bus:
        try:
            for message in bus:
                print(message, flush=True)
        except can.CanOperationError:
            pass  # the hub stopped: the bus is gone, and so is everything there was to watch
    return 0


if __name__ == "__main__":
    sys.exit(main())
