#!/usr/bin/env python3
"""Clients of a server that is restarted or upgraded under them, for
tests/ops/nspawn_test.sh.

    restart_probe.py PORT SECONDS PATH SIZE KEPT

For SECONDS it connects to 127.0.0.1:PORT every 2 ms and GETs PATH with
"Connection: close", and meanwhile KEPT clients GET PATH again and again on
kept-alive connections. Every answer must be 200 with a body of SIZE bytes.
A kept-alive connection that the server closes cleanly (an answer with
"Connection: close", or an end of stream before any byte of the next answer
on a connection that has answered before) is opened again and counts as
closed, not failed: a client resends such a request. A refused connect, a
reset, a cut answer, a wrong one or one that takes more than 10 s fails.

It prints one line, "fresh_sent fresh_ok refused failed slowest_ms
kept_answered kept_closed", then one naming each kind of failure with its
count, and exits 0; the caller judges the figures.
"""

import asyncio
import collections
import sys
import time

BOUND = 10.0  # seconds any connect or answer may take


class Tally:
    def __init__(self):
        self.fresh_sent = 0
        self.fresh_ok = 0
        self.refused = 0
        self.failed = 0
        self.slowest = 0.0
        self.kept_answered = 0
        self.kept_closed = 0
        self.why = collections.Counter()

    def fail(self, who, what):
        self.failed += 1
        self.why[who + ":" + what] += 1


async def read_answer(reader):
    """The status, body and close flag of one answer framed by Content-Length."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1] if " " in lines[0] else ""
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip().lower()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, body, headers.get("connection") == "close"


async def fresh(port, request, size, tally):
    begun = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), BOUND)
        writer.write(request)
        status, body, _ = await asyncio.wait_for(read_answer(reader), BOUND)
        writer.close()
        if status == "200" and len(body) == size:
            tally.fresh_ok += 1
        else:
            tally.fail("fresh", "status " + status)
    except ConnectionRefusedError:
        tally.refused += 1
    except asyncio.IncompleteReadError as cut:
        tally.fail("fresh", "cut after %d bytes" % len(cut.partial))
    except (OSError, ValueError, asyncio.TimeoutError) as error:
        tally.fail("fresh", type(error).__name__)
    tally.slowest = max(tally.slowest, time.monotonic() - begun)


async def kept(port, request, size, deadline, tally):
    writer = None
    while time.monotonic() < deadline:
        if writer is None:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port), BOUND)
            except ConnectionRefusedError:
                tally.refused += 1
                await asyncio.sleep(0.002)
                continue
            except (OSError, asyncio.TimeoutError) as error:
                tally.fail("kept", "connect " + type(error).__name__)
                await asyncio.sleep(0.002)
                continue
            answered = 0
        writer.write(request)
        try:
            status, body, close = await asyncio.wait_for(read_answer(reader), BOUND)
        except asyncio.IncompleteReadError as cut:
            # The server ended the connection between two answers: clean
            # once it has answered on it, else nothing was ever served.
            if cut.partial or answered == 0:
                tally.fail("kept", "cut after %d bytes, %d answers" % (len(cut.partial), answered))
            else:
                tally.kept_closed += 1
            writer.close()
            writer = None
            continue
        except (OSError, ValueError, asyncio.TimeoutError) as error:
            tally.fail("kept", type(error).__name__)
            writer.close()
            writer = None
            continue
        answered += 1
        if status == "200" and len(body) == size:
            tally.kept_answered += 1
        else:
            tally.fail("kept", "status " + status)
        if close:
            tally.kept_closed += 1
            writer.close()
            writer = None


async def main():
    port, seconds, path, size, kept_clients = (int(sys.argv[1]), float(sys.argv[2]), sys.argv[3],
                                               int(sys.argv[4]), int(sys.argv[5]))
    tally = Tally()
    close = ("GET %s HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n" % path).encode()
    alive = ("GET %s HTTP/1.1\r\nHost: probe\r\n\r\n" % path).encode()
    start = time.monotonic()
    deadline = start + seconds
    tasks = [asyncio.ensure_future(kept(port, alive, size, deadline, tally))
             for _ in range(kept_clients)]
    while time.monotonic() < deadline:
        tasks.append(asyncio.ensure_future(fresh(port, close, size, tally)))
        tally.fresh_sent += 1
        await asyncio.sleep(max(0.0, start + tally.fresh_sent * 0.002 - time.monotonic()))
    await asyncio.gather(*tasks)
    print(tally.fresh_sent, tally.fresh_ok, tally.refused, tally.failed,
          round(tally.slowest * 1000), tally.kept_answered, tally.kept_closed)
    print("failures:", ", ".join("%s %d" % kind for kind in sorted(tally.why.items())) or "none")


asyncio.run(main())
