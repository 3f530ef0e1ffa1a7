#!/usr/bin/python3
"""A Modbus TCP master on pymodbus (Debian's python3-pymodbus 3.0) for the station's tests.

    modbus_master.py PORT OP...

Each OP is run in order on one connection to 127.0.0.1:PORT (unit 1), and prints one line:

    input:ADDR:COUNT       "input v1 v2 ..."       (function code 4), or "exception N"
    holding:ADDR:COUNT     "holding v1 v2 ..."     (function code 3), or "exception N"
    write:ADDR:VALUE       "write ok"              (function code 6), or "exception N"
    writes:ADDR:V1,V2,...  "writes ok"             (function code 16), or "exception N"
    poll:ADDR:COUNT:RATE:SECONDS
                           "poll SENT ANSWERED FAILED MAXMS": input reads paced at RATE per second
    hold:SECONDS           "hold": keeps the connection open, idle

A value that the station cannot deliver in time (1 s) prints "error TEXT" and ends the program
with status 1. Addresses are zero-based; values are decimal.
"""

import sys
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

UNIT = 1


def answer(kind, response):
    if isinstance(response, ExceptionResponse):
        return "exception %d" % response.exception_code
    if response.isError():
        raise RuntimeError(str(response))
    if kind in ("input", "holding"):
        return kind + " " + " ".join(str(v) for v in response.registers)
    return kind + " ok"


def run(client, op):
    parts = op.split(":")
    kind = parts[0]
    if kind == "input":
        return answer(kind, client.read_input_registers(int(parts[1]), int(parts[2]), slave=UNIT))
    if kind == "holding":
        return answer(kind, client.read_holding_registers(int(parts[1]), int(parts[2]), slave=UNIT))
    if kind == "write":
        return answer(kind, client.write_register(int(parts[1]), int(parts[2]), slave=UNIT))
    if kind == "writes":
        values = [int(v) for v in parts[2].split(",")]
        return answer(kind, client.write_registers(int(parts[1]), values, slave=UNIT))
    if kind == "poll":
        address, count, rate, seconds = int(parts[1]), int(parts[2]), float(parts[3]), float(parts[4])
        sent = answered = failed = 0
        worst = 0.0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            due = start + sent / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            sent += 1
            began = time.monotonic()
            try:
                response = client.read_input_registers(address, count, slave=UNIT)
                if response.isError() or len(response.registers) != count:
                    failed += 1
                else:
                    answered += 1
            except Exception:  # a time-out of the client counts as a failed request
                failed += 1
            worst = max(worst, (time.monotonic() - began) * 1000.0)
        return "poll %d %d %d %d" % (sent, answered, failed, int(worst))
    if kind == "hold":
        time.sleep(float(parts[1]))
        return "hold"
    raise ValueError("unknown op " + op)


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=1, retries=0)
    if not client.connect():
        print("error connect")
        return 1
    try:
        for op in sys.argv[2:]:
            print(run(client, op), flush=True)
    except Exception as error:  # reported to the test, which fails on it
        print("error " + str(error), flush=True)
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
