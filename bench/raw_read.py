"""The file_read_baseline program as the Python benchmarks drive it: gRPC's synchronous C++ client
reading the given blocks of one Worker, one stream per block (see bench/file_read_baseline.cc)."""

import subprocess


class RawBlockReader:
    def __init__(self, build, worker, block_length, chunk_size, block_ids):
        self._proc = subprocess.Popen(
            [f"{build}/bench/file_read_baseline", worker, str(block_length), str(chunk_size)]
            + [str(b) for b in block_ids],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def read_seconds(self):
        """Reads every block once; the seconds it took."""
        self._proc.stdin.write("raw 1\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError("file_read_baseline ended")
        return int(line) / 1e9

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=60)
