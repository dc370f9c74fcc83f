"""Driver of bench/async_get_status.sh: one test cluster, one `AsyncZembrix` with the metadata
cache disabled and one `grpc.aio` channel to the same Master, both used from one event loop. Every
repetition runs each variant once, alternating, so that drifts of the machine touch both alike; the
report gives the median time of one batch of concurrent calls per variant and their ratio."""

import asyncio
import statistics
import sys
import time

import grpc

import zembrix
from cluster import Cluster, master_path
from com.vantel.lum.zembrix.grpc import file_pb2

PATH = "/bench/file"


async def run(cluster, repetitions, calls):
    properties = {"zembrix.user.metadata.cache.enabled": "false"}
    fs = await zembrix.AsyncZembrix.connect(zembrix.Config(cluster.master, properties=properties))
    channel = grpc.aio.insecure_channel(cluster.master)
    get_status = channel.unary_unary(
        master_path("GetStatus"),
        request_serializer=file_pb2.GetStatusPRequest.SerializeToString,
        response_deserializer=file_pb2.GetStatusPResponse.FromString,
    )

    async def with_zembrix():
        statuses = await asyncio.gather(*(fs.get_status(PATH) for _ in range(calls)))
        assert statuses[-1].length == 1

    async def with_grpc_aio():
        request = file_pb2.GetStatusPRequest(path=PATH)
        answers = await asyncio.gather(*(get_status(request) for _ in range(calls)))
        assert answers[-1].file_info.length == 1

    variants = {"zembrix": with_zembrix, "grpc_aio": with_grpc_aio}
    for variant in variants.values():  # warm-up: connections, allocator
        await variant()
    samples = {name: [] for name in variants}
    for _ in range(repetitions):
        for name, variant in variants.items():
            start = time.perf_counter_ns()
            await variant()
            samples[name].append(time.perf_counter_ns() - start)
    await channel.close()
    await fs.close()
    return {name: statistics.median(values) for name, values in samples.items()}


def main(repetitions, calls):
    with Cluster(masters=1, workers=1) as cluster:
        cluster.control("add_file", path=PATH, length=1, block_size=4)
        med = asyncio.run(run(cluster, repetitions, calls))
    print(f"{calls} concurrent GetStatus calls on one event loop, median of {repetitions} interleaved repetitions")
    for name, label in (("zembrix", "AsyncZembrix.get_status + asyncio.gather"),
                        ("grpc_aio", "grpc.aio unary call + asyncio.gather")):
        print(f"  {label:42s} {med[name] / 1e6:8.2f} ms  {med[name] / calls / 1e3:7.2f} us/call")
    print(f"ratio grpc.aio time / AsyncZembrix time: {med['grpc_aio'] / med['zembrix']:.2f} (goal >= 1.5)")


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
