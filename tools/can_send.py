#!/usr/bin/python3
"""Sends one frame on a CAN hub bus, written as ID#DATA in hex (000#0201: NMT stop, node 1).

usage: can_send.py HUB_DIR BUS ID#DATA   (PYTHONPATH must hold platform/canhub/python)
"""
import argparse
import sys


def parse_frame(text: str) -> tuple:
    """ID#DATA: an identifier of up to 3 hex digits is an 11-bit one, a longer one 29-bit."""
    identifier, hash_sign, data = text.partition("#")
    try:
        if not hash_sign or not identifier:
            raise ValueError
        can_id = int(identifier, 16)
        payload = bytes.fromhex(data)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"'{text}' is not ID#DATA in hex (for example 000#0201)"
        ) from None
    extended = len(identifier) > 3
    if can_id > (0x1FFFFFFF if extended else 0x7FF) or len(payload) > 8:
        raise argparse.ArgumentTypeError(
            f"'{text}': the identifier or the data (at most 8 bytes) is too long"
        )
    return can_id, payload, extended


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Sends one frame on a bus of the CAN hub, as another node on the wire.",
        epilog="PYTHONPATH must hold platform/canhub/python. "
        "Example: can_send.py var/canhub can0 000#0201 (NMT stop, node 1)",
    )
    parser.add_argument("hub_dir", metavar="HUB_DIR", help="the hub's directory (canhub --dir)")
    parser.add_argument("bus", metavar="BUS", help="the bus, for example can0")
    parser.add_argument("frame", metavar="ID#DATA", type=parse_frame,
                        help="identifier and data bytes in hex, for example 601#4017100000000000")
    args = parser.parse_args()
    # python-can takes a while to import: only once the command line is known to be good.
    import can
    import canhub_bus

    can_id, payload, extended = args.frame
    message = can.Message(arbitration_id=can_id, data=payload, is_extended_id=extended)
    try:
        with canhub_bus.CanHubBus(channel=args.bus, dir=args.hub_dir) as bus:
            bus.send(message)
    except can.CanError as error:
        print(f"can_send.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
