"""Driver of bench/file_io.sh: whole-file reads through `Zembrix.read_file` against two clients of
the same test Workers that do no more than the transfer itself, and whole-file writes through
`Zembrix.write_file` with one and with two replicas.

Reads:

  - raw C++: gRPC's synchronous client (file_read_baseline) reading the same blocks one after
    another, one ReadBlock stream per block, an acknowledgement per chunk, each chunk copied once
    into one buffer, on a channel with the library's settings;
  - pure Python: Debian's grpcio reading the same blocks the same way, each chunk copied once into
    one bytearray.

Writes: a MustCache file of the same size, written from one `bytes` object with one and with two
replicas, against gRPC's synchronous C++ client (file_write_baseline) writing the same number of
bytes as blocks of the same size straight to the first one or two Workers, one WriteBlock stream
per block and replica, on channels with the library's settings. The Workers discard what they are
sent (they answer as usual and keep no bytes), so that the writes measure the clients, not the
Workers' copying. What a repetition wrote is removed again outside the timing, with the servers'
call records, so that the cluster's memory does not grow.

The Workers serve stored blocks straight from memory (a header and a reference to the block per
chunk, no copy), so the reads measure the clients too. For comparison the raw C++ client also
reads through the Worker's blocking handlers (a thread per call, copies per chunk), which a
scripted call takes: what the out-of-process Worker cost before it served reads this way.

Every repetition runs each variant once, in the same order, so that drifts of the machine touch
all of them alike; the report gives the median per variant and the ratios.
"""

import argparse
import queue
import statistics
import subprocess
import sys
import time

import grpc

import zembrix
from cluster import READ_BLOCK_PATH, Cluster
from raw_read import RawBlockReader

MiB = 1 << 20
PATH = "/bench/read"
# The raw write baseline's block ids start here (and the library's never reach it in this run).
RAW_WRITE_BLOCK_IDS = 1 << 40


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def int_field(number, value):
    return varint(number << 3) + varint(value)


def read_varint(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


class GrpcioReader:
    """A pure-Python block reader on grpcio: messages built and parsed by hand (no generated code),
    so the figure is grpcio's own transfer cost plus the Python loop, nothing more."""

    def __init__(self, address):
        self.channel = grpc.insecure_channel(address, options=[("grpc.max_receive_message_length", -1)])
        self.read_block = self.channel.stream_stream(READ_BLOCK_PATH)

    def read(self, block_ids, block_length, chunk_size):
        out = bytearray(len(block_ids) * block_length)
        view = memoryview(out)
        position = 0
        for block_id in block_ids:
            position = self._read_block(block_id, block_length, chunk_size, view, position)
        if position != len(out):
            raise RuntimeError(f"read {position} of {len(out)} bytes")
        return out

    def _read_block(self, block_id, length, chunk_size, view, position):
        requests = queue.SimpleQueue()
        requests.put(int_field(1, block_id) + int_field(2, 0) + int_field(3, length) + int_field(4, chunk_size))

        def outgoing():
            while (request := requests.get()) is not None:
                yield request

        received = 0
        for response in self.read_block(outgoing()):
            # ReadResponse{chunk: Chunk{data}}: two length-delimited headers, then the bytes.
            _, i = read_varint(response, 1)
            n, i = read_varint(response, i + 1)
            view[position : position + n] = memoryview(response)[i : i + n]
            position += n
            received += n
            requests.put(int_field(6, received))
            if received >= length:
                requests.put(None)
        return position

    def close(self):
        self.channel.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--blocks", type=int, default=16)
    parser.add_argument("--block-mib", type=int, default=64)
    parser.add_argument("--no-raw", dest="raw", action="store_false", help="leave out the C++ baselines")
    args = parser.parse_args()
    block_length = args.block_mib * MiB
    chunk_size = MiB  # the configuration's default chunk size
    total = args.blocks * block_length

    with Cluster(masters=1, workers=2, discard_writes=True) as cluster:
        block_ids = cluster.control(
            "add_file", path=PATH, length=total, block_size=block_length, workers=["worker0"]
        )["block_ids"]
        worker = cluster.workers[0]
        baseline = RawBlockReader(args.build, worker, block_length, chunk_size, block_ids) if args.raw else None
        raw_writer = subprocess.Popen(
            [f"{args.build}/bench/file_write_baseline", ",".join(cluster.workers), str(block_length),
             str(chunk_size)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        ) if args.raw else None
        fs = zembrix.Zembrix(cluster.config())
        writers = {
            replicas: zembrix.Zembrix(
                cluster.config(properties={"zembrix.user.file.replication.number": str(replicas)})
            )
            for replicas in (1, 2)
        }
        written = fs.read_file(PATH)
        pure = GrpcioReader(worker)
        expected = fs.read_range(PATH, total - 4096, 4096)

        def raw_cxx():
            return baseline.read_seconds()

        def raw_cxx_handlers():
            # A zero delay scripted for every call sends the calls to the blocking handler.
            cluster.control("delay", server="worker0", path=READ_BLOCK_PATH, ms=0, times=-1)
            try:
                return raw_cxx()
            finally:
                cluster.control("clear_scripts", server="worker0")
                cluster.control("clear_calls", server="worker0")

        def timed(fn):
            def run():
                start = time.perf_counter()
                data = fn()
                elapsed = time.perf_counter() - start
                if len(data) != total or data[-4096:] != expected:
                    raise RuntimeError("wrong bytes read")
                return elapsed

            return run

        def forget_writes():
            """Drops what the raw writer stored and every server's call records."""
            for i in range(len(cluster.workers)):
                server = f"worker{i}"
                for block_id in cluster.control("blocks", server=server)["blocks"]:
                    if int(block_id) >= RAW_WRITE_BLOCK_IDS:
                        cluster.control("remove_block", server=server, block_id=int(block_id))
            for server in ["master", *(f"worker{i}" for i in range(len(cluster.workers)))]:
                cluster.control("clear_calls", server=server)

        def raw_write(replicas):
            def run():
                raw_writer.stdin.write(f"{total} {replicas}\n")
                raw_writer.stdin.flush()
                line = raw_writer.stdout.readline().strip()
                if line in ("", "error"):
                    raise RuntimeError(f"file_write_baseline: {line or 'ended'}")
                forget_writes()
                return float(line)

            return run

        def write(replicas):
            client = writers[replicas]

            def run():
                path = f"/bench/write{replicas}"
                start = time.perf_counter()
                n = client.write_file(path, written, write_type=zembrix.WriteType.MustCache,
                                      block_size_bytes=block_length)
                elapsed = time.perf_counter() - start
                if n != total or client.get_status(path).length != total:
                    raise RuntimeError("short write")
                client.delete(path)
                forget_writes()
                return elapsed

            return run

        variants = {
            **({"raw": raw_cxx, "raw_handlers": raw_cxx_handlers} if baseline else {}),
            "zembrix": timed(lambda: fs.read_file(PATH)),
            "grpcio": timed(lambda: pure.read(block_ids, block_length, chunk_size)),
            **({"raw_write_1": raw_write(1)} if raw_writer else {}),
            "write_1": write(1),
            **({"raw_write_2": raw_write(2)} if raw_writer else {}),
            "write_2": write(2),
        }
        for run in variants.values():  # warm-up: connections, allocator
            run()
        samples = {name: [] for name in variants}
        for _ in range(args.repetitions):
            for name, run in variants.items():
                samples[name].append(run())
        fs.close()
        for client in writers.values():
            client.close()
        pure.close()
        if baseline:
            baseline.close()
        if raw_writer:
            raw_writer.stdin.close()
            raw_writer.wait(timeout=60)
        status = cluster.stop()
    if status != 0:
        raise RuntimeError(f"the test cluster ended with status {status}")

    med = {name: statistics.median(v) for name, v in samples.items()}
    gib = total / (1 << 30)
    print(f"read of {gib:g} GiB ({args.blocks} blocks of {args.block_mib} MiB, 1 MiB chunks) from one test "
          f"Worker, writes of as much to discarding test Workers, median of {args.repetitions} interleaved "
          f"repetitions")
    labels = {
        "raw": "raw gRPC C++, one stream per block",
        "raw_handlers": "raw gRPC C++, Worker's blocking handlers",
        "zembrix": "Zembrix.read_file (into bytes)",
        "grpcio": "pure Python on grpcio",
        "raw_write_1": "raw gRPC C++ WriteBlock, 1 replica",
        "write_1": "Zembrix.write_file, 1 replica",
        "raw_write_2": "raw gRPC C++ WriteBlock, 2 replicas",
        "write_2": "Zembrix.write_file, 2 replicas",
    }
    for name in variants:
        print(f"  {labels[name]:38s} {med[name]:7.3f} s  {gib / med[name]:6.2f} GiB/s")
    if "raw" in med:
        print(f"ratio Zembrix.read_file / raw C++ throughput: {med['raw'] / med['zembrix']:.2f} (goal >= 0.80)")
    for replicas in (1, 2):
        if f"raw_write_{replicas}" in med:
            print(f"ratio Zembrix.write_file / raw C++ throughput, {replicas} replica(s): "
                  f"{med[f'raw_write_{replicas}'] / med[f'write_{replicas}']:.2f} (goal >= 0.90)")
    print(f"ratio Zembrix.read_file / pure Python throughput: {med['grpcio'] / med['zembrix']:.2f}")
    if "raw" in med:
        print(f"ratio raw C++ read, Worker's reactors / its blocking handlers: {med['raw_handlers'] / med['raw']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
