#!/usr/bin/python3
"""A slow network between a share's client and its server, on this machine.

    latency_proxy.py PORT_FILE UPSTREAM_PORT DELAY_MS

Listens on a free port of 127.0.0.1, written to PORT_FILE once it listens, and forwards each
connection to UPSTREAM_PORT on 127.0.0.1. Every chunk read from either side reaches the other
DELAY_MS milliseconds after it was read, in the order read: a round trip takes twice DELAY_MS
more. Chunks in flight do not wait for one another, so nothing but the delay limits throughput.
A side that closes or fails closes the connection's other side once what it sent has arrived.
SIGTERM ends it.
"""

import asyncio
import os
import sys

CHUNK = 256 * 1024
# Bytes read but not yet due, per direction, past which reading waits (as a full TCP window does).
IN_FLIGHT = 64 * 1024 * 1024


async def forward(reader, writer, delay):
    """Copies reader to writer, each chunk delay seconds after it was read, then ends writer;
    raises ConnectionError where writer fails."""
    loop = asyncio.get_running_loop()
    due = asyncio.Queue(maxsize=IN_FLIGHT // CHUNK)

    async def read():
        while True:
            try:
                chunk = await reader.read(CHUNK)
            except ConnectionError:
                chunk = b""
            await due.put((loop.time() + delay, chunk))
            if not chunk:
                return

    async def deliver():
        while True:
            when, chunk = await due.get()
            await asyncio.sleep(max(0.0, when - loop.time()))
            if not chunk:
                break
            writer.write(chunk)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    reading = asyncio.create_task(read())
    delivering = asyncio.create_task(deliver())
    try:
        # A writer that fails stops the reading, which would otherwise wait on a full queue.
        await asyncio.wait((reading, delivering), return_when=asyncio.FIRST_EXCEPTION)
        await delivering
    finally:
        reading.cancel()
        delivering.cancel()


async def serve(port_file, upstream_port, delay):
    async def connect(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        directions = (
            asyncio.create_task(forward(client_reader, server_writer, delay)),
            asyncio.create_task(forward(server_reader, client_writer, delay)),
        )
        # Each direction ends on its own (a half close); a failed one ends both.
        await asyncio.wait(directions, return_when=asyncio.FIRST_EXCEPTION)
        for writer in (client_writer, server_writer):
            writer.close()
        for direction in directions:
            direction.cancel()
        await asyncio.gather(*directions, return_exceptions=True)

    server = await asyncio.start_server(connect, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    # Written whole under its name, so that a reader never sees part of the number.
    with open(port_file + ".new", "w") as f:
        f.write(f"{port}\n")
    os.rename(port_file + ".new", port_file)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: latency_proxy.py PORT_FILE UPSTREAM_PORT DELAY_MS")
    asyncio.run(serve(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000))


if __name__ == "__main__":
    main()
