#!/usr/bin/python3
"""pymodbus as the other end of a Modbus connection, for interoperability tests.

  pymodbus_peer.py client PORT         drives modbus_test_slave on 127.0.0.1:PORT through every
                                       function code and prints "ok" (exit status 1 on a mismatch)
  pymodbus_peer.py client-rtu DEVICE   the same over RTU with modbus_test_slave --rtu at the other
                                       end of DEVICE (unit 1, 19200 baud, 8N1)
  pymodbus_peer.py server PORT         serves a fixed table on 127.0.0.1:PORT until killed
  pymodbus_peer.py server-rtu DEVICE   serves the same table as unit 1 over RTU on DEVICE (19200
                                       baud, 8N1) until killed; other units get no answer
  pymodbus_peer.py daemon PORT         drives regrelay on 127.0.0.1:PORT, unit 1, through every
                                       function code against the register map of its tests
                                       (holding registers 0-9, coils 0-15, both from 0) and a unit
                                       its gateway has no route for, and prints "ok"
  pymodbus_peer.py daemon-rtu DEVICE   the same over RTU (19200 baud, 8N1); there the unit without
                                       a route is never answered

The server's table, addressed from 0: coil a is on when a is odd, discrete input a when a is a
multiple of 4, holding register a holds 1000 + a, input register a holds 2000 + a.
"""
import sys
import types

# pymodbus imports its serial transport unconditionally, and Debian's package does not pull in
# pyserial; TCP never touches it, so an empty stand-in serves when it is missing.
for name in ("serial", "serial_asyncio"):
    try:
        __import__(name)
    except ImportError:
        stub = types.ModuleType(name)
        stub.create_serial_connection = None
        sys.modules[name] = stub

TABLE_SIZE = 200


def check(what, got, expected):
    if got != expected:
        print(f"{what}: got {got!r}, expected {expected!r}")
        sys.exit(1)


def run_client(port):
    from pymodbus.client import ModbusTcpClient

    drive_slave(ModbusTcpClient("127.0.0.1", port=port, timeout=2), unit=7)


def run_rtu_client(device):
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusRtuFramer

    drive_slave(ModbusSerialClient(port=device, framer=ModbusRtuFramer, baudrate=19200, bytesize=8,
                                   parity="N", stopbits=1, timeout=2, retries=0), unit=1)


def run_daemon_client(port):
    from pymodbus.client import ModbusTcpClient

    drive_daemon(ModbusTcpClient("127.0.0.1", port=port, timeout=3), serial=False)


def run_daemon_rtu_client(device):
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusRtuFramer

    drive_daemon(ModbusSerialClient(port=device, framer=ModbusRtuFramer, baudrate=19200, bytesize=8,
                                    parity="N", stopbits=1, timeout=2, retries=0), serial=True)


def drive_daemon(client, serial):
    """Every function code against regrelay's test register map, unit 1."""
    unit = 1
    if not client.connect():
        print("cannot connect")
        sys.exit(1)

    client.write_register(0, 0xBEEF, slave=unit)
    client.write_registers(1, [1, 2, 3], slave=unit)
    check("write registers", client.read_holding_registers(0, 4, slave=unit).registers,
          [0xBEEF, 1, 2, 3])
    check("input registers read the same map",
          client.read_input_registers(0, 4, slave=unit).registers, [0xBEEF, 1, 2, 3])
    result = client.readwrite_registers(read_address=0, read_count=4, write_address=2,
                                        write_registers=[70, 80], unit=unit)
    check("read/write registers", result.registers, [0xBEEF, 1, 70, 80])

    client.write_coil(3, True, slave=unit)
    check("write single coil", client.read_coils(2, 3, slave=unit).bits[:3], [False, True, False])
    client.write_coil(3, False, slave=unit)
    check("clear single coil", client.read_coils(3, 1, slave=unit).bits[:1], [False])
    pattern = [True, False, True, True, False, False, True, True, True, False]
    client.write_coils(4, pattern, slave=unit)
    check("write multiple coils", client.read_coils(4, 10, slave=unit).bits[:10], pattern)
    check("discrete inputs read the coil map",
          client.read_discrete_inputs(4, 10, slave=unit).bits[:10], pattern)

    refused = client.read_holding_registers(100, 1, slave=unit)
    check("read past the map is an exception", getattr(refused, "exception_code", None), 2)
    refused = client.write_registers(8, [1, 2, 3], slave=unit)
    check("write past the map is an exception", getattr(refused, "exception_code", None), 2)

    unrouted = client.read_holding_registers(0, 1, slave=15)
    if serial:
        check("a unit without a route is not answered", unrouted.isError(), True)
        check("still served", client.read_holding_registers(0, 1, slave=unit).registers, [0xBEEF])
    else:
        check("a unit without a route", getattr(unrouted, "exception_code", None), 10)
    client.close()
    print("ok")


def drive_slave(client, unit):
    """Every function code against modbus_test_slave's table, then a refused request."""
    if not client.connect():
        print("cannot connect")
        sys.exit(1)

    check("read discrete inputs", client.read_discrete_inputs(0, 7, slave=unit).bits[:7],
          [a % 3 == 0 for a in range(7)])
    check("read input registers", client.read_input_registers(300, 3, slave=unit).registers,
          [300, 301, 302])

    client.write_coil(20, True, slave=unit)
    check("write single coil", client.read_coils(19, 3, slave=unit).bits[:3], [False, True, False])
    pattern = [True, False, True, True, False, False, True, True, True, False]
    client.write_coils(40, pattern, slave=unit)
    check("write multiple coils", client.read_coils(40, 10, slave=unit).bits[:10], pattern)

    client.write_register(5, 0xBEEF, slave=unit)
    client.write_registers(6, [1, 2, 3], slave=unit)
    check("write registers", client.read_holding_registers(5, 4, slave=unit).registers,
          [0xBEEF, 1, 2, 3])
    # The write of a read/write request takes place before its read. This pymodbus takes the unit
    # of this one request as "unit" and ignores "slave", which would send it to unit 0: a
    # broadcast, which an RTU slave never answers.
    result = client.readwrite_registers(read_address=5, read_count=4, write_address=7,
                                        write_registers=[70, 80], unit=unit)
    check("read/write registers", result.registers, [0xBEEF, 1, 70, 80])

    # A request the slave refuses comes back as an exception response.
    refused = client.read_holding_registers(65535, 1, slave=unit)
    check("refused read is an exception", refused.isError(), True)
    check("exception code", getattr(refused, "exception_code", None), 2)
    # The connection is still in step afterwards.
    check("read after exception", client.read_holding_registers(8, 1, slave=unit).registers, [80])
    client.close()
    print("ok")


def table():
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [a % 2 == 1 for a in range(TABLE_SIZE)]),
        di=ModbusSequentialDataBlock(0, [a % 4 == 0 for a in range(TABLE_SIZE)]),
        hr=ModbusSequentialDataBlock(0, [1000 + a for a in range(TABLE_SIZE)]),
        ir=ModbusSequentialDataBlock(0, [2000 + a for a in range(TABLE_SIZE)]),
        zero_mode=True)


def run_server(port):
    from pymodbus.datastore import ModbusServerContext
    from pymodbus.server import StartTcpServer

    context = ModbusServerContext(slaves=table(), single=True)
    StartTcpServer(context=context, address=("127.0.0.1", port), allow_reuse_address=True)


def run_rtu_server(device):
    from pymodbus.datastore import ModbusServerContext
    from pymodbus.server import StartSerialServer
    from pymodbus.transaction import ModbusRtuFramer

    context = ModbusServerContext(slaves={1: table()}, single=False)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device, baudrate=19200,
                      bytesize=8, parity="N", stopbits=1, ignore_missing_slaves=True)


if __name__ == "__main__":
    modes = {"client": lambda port: run_client(int(port)), "client-rtu": run_rtu_client,
             "server": lambda port: run_server(int(port)), "server-rtu": run_rtu_server,
             "daemon": lambda port: run_daemon_client(int(port)),
             "daemon-rtu": run_daemon_rtu_client}
    usage = "usage: pymodbus_peer.py MODE PORT|DEVICE\n" + __doc__
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(usage)
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
        print(usage, file=sys.stderr)
        sys.exit(2)
    modes[sys.argv[1]](sys.argv[2])
