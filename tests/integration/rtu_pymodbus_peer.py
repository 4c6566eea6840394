#!/usr/bin/python3
"""A Modbus RTU peer played by pymodbus, for the RTU codec interop tests (8N1, 9600 baud).

rtu_pymodbus_peer.py server PORT
    Serves unit 1 until killed: holding registers 0 to 9 hold 100 to 109, coils 0 to 15 are off,
    discrete input a (0 to 15) is on when a is a multiple of 4, input register a (0 to 9) holds
    200 + a. Prints "serving" once it has the line open: what came before is not read.
rtu_pymodbus_peer.py client PORT
    Talks to a server at unit 1 whose holding register n holds 100 + n and that echoes writes;
    prints one line per step and exits 0 when every answer is the expected one.
"""
import asyncio
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer

LINE = dict(framer=ModbusRtuFramer, baudrate=9600, bytesize=8, parity="N", stopbits=1)


def serve(port):
    store = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, list(range(100, 110))),
        co=ModbusSequentialDataBlock(0, [False] * 16),
        di=ModbusSequentialDataBlock(0, [a % 4 == 0 for a in range(16)]),
        ir=ModbusSequentialDataBlock(0, [200 + a for a in range(10)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)

    async def run():
        server = await StartAsyncSerialServer(context=context, port=port, timeout=0.1,
                                              defer_start=True, **LINE)
        await server.start()
        print("serving", flush=True)
        await server.serve_forever()

    asyncio.run(run())


def talk(port):
    # A loaded machine may hold the server up: time-outs are not what this peer is about.
    client = ModbusSerialClient(port=port, timeout=10, retries=0, **LINE)
    if not client.connect():
        print("cannot open", port)
        return 1
    failures = 0

    def expect(what, ok, got):
        nonlocal failures
        print(("ok   " if ok else "FAIL ") + what + ": " + str(got), flush=True)
        failures += 0 if ok else 1

    rr = client.read_holding_registers(0, 4, slave=1)
    expect("read 0..3", not rr.isError() and rr.registers == [100, 101, 102, 103], rr)
    rr = client.write_register(5, 1234, slave=1)
    expect("write 5", not rr.isError() and rr.address == 5 and rr.value == 1234, rr)
    rr = client.write_coils(3, [True, False, True], slave=1)
    expect("write coils 3..5", not rr.isError() and rr.address == 3 and rr.count == 3, rr)
    rr = client.read_holding_registers(9000, 2, slave=1)
    expect("read 9000", rr.isError() and getattr(rr, "exception_code", None) == 2, rr)
    rr = client.read_holding_registers(7, 1, slave=1)
    expect("read 7", not rr.isError() and rr.registers == [107], rr)
    client.close()
    return 1 if failures else 0


if __name__ == "__main__":
    mode, port = sys.argv[1], sys.argv[2]
    if mode == "server":
        serve(port)
    else:
        sys.exit(talk(port))
