"""The test cluster program (`zembrix-test-cluster`) as the Python tests drive it.

`Cluster` starts the program out of process, reads the servers' addresses it prints first and
sends it control commands, one JSON object per line, each answered by one line (the commands are
documented in testing/cluster/control.h). Stopping it closes its standard input, which ends the
program; a program that does not end in time is killed. No call waits for the program without a
time limit, so a wedged cluster fails a test instead of hanging it.

The program is looked up in the build tree the tests import `zembrix` from
(PYTHONPATH=<build>/bindings/python/pkg); TEST_CLUSTER_PROGRAM names another one.
"""

import json
import os
import pathlib
import queue
import subprocess
import threading

# How long a control command or the start may take before the test fails.
ANSWER_TIMEOUT_S = 30

# Method paths, as the "fail", "respond", "delay", "hang" and "calls" commands name calls.
SERVICE_VERSION_PATH = "/com.vantel.lum.zembrix.grpc.version.ServiceVersionClientService/getServiceVersion"
WORKER_LIST_PATH = "/com.vantel.lum.zembrix.grpc.block.WorkerManagerMasterClientService/GetWorkerInfoList"
READ_BLOCK_PATH = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock"
WRITE_BLOCK_PATH = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/WriteBlock"
CHECK_BLOCKS_PATH = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/CheckBlocks"


def master_path(method):
    """The path of a file-system master method: master_path("GetStatus")."""
    return "/com.vantel.lum.zembrix.grpc.file.FileSystemMasterClientService/" + method


class ClusterError(Exception):
    """The program refused a command ({"ok": false}) or stopped answering."""


def find_program():
    explicit = os.environ.get("TEST_CLUSTER_PROGRAM")
    if explicit:
        return pathlib.Path(explicit)
    import zembrix

    # <build>/bindings/python/pkg/zembrix/__init__.py
    build = pathlib.Path(zembrix.__file__).resolve().parents[4]
    program = build / "testing" / "cluster" / "zembrix-test-cluster"
    if not program.exists():
        raise FileNotFoundError(f"{program} is not built (cmake --build {build} --target zembrix-test-cluster)")
    return program


class Cluster:
    """One running test cluster: `masters` Masters over one namespace (Master 0 primary at the
    start) and `workers` Workers, each Worker on a loopback host of its own (127.0.0.2, ...), or
    all on 127.0.0.1 with `shared_worker_host`. With `discard_writes` the Workers answer block
    writes as usual but keep none of their bytes (for write benchmarks)."""

    def __init__(self, masters=1, workers=3, shared_worker_host=False, program=None, discard_writes=False):
        args = [str(program or find_program()), "--masters", str(masters), "--workers", str(workers)]
        if shared_worker_host:
            args.append("--shared-worker-host")
        if discard_writes:
            args.append("--discard-writes")
        self._proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self._lines = queue.Queue()
        self._lock = threading.Lock()  # one command at a time, whichever thread sends it
        self._reader = threading.Thread(target=self._read_lines, daemon=True)
        self._reader.start()
        try:
            self.addresses = json.loads(self._next_line())
        except BaseException:
            self.stop()
            raise

    def _read_lines(self):
        for line in self._proc.stdout:
            self._lines.put(line)
        self._lines.put(None)  # the program ended

    def _next_line(self):
        try:
            line = self._lines.get(timeout=ANSWER_TIMEOUT_S)
        except queue.Empty:
            raise ClusterError(f"the test cluster did not answer within {ANSWER_TIMEOUT_S} s") from None
        if line is None:
            self._proc.wait(timeout=ANSWER_TIMEOUT_S)
            raise ClusterError(f"the test cluster ended with status {self._proc.returncode}")
        return line

    @property
    def master(self):
        """The address of Master 0, "127.0.0.1:<port>"."""
        return self.addresses["master"]

    @property
    def masters(self):
        return list(self.addresses["masters"])

    @property
    def master_addr(self):
        """Every Master's address, comma-separated, as a client is configured."""
        return ",".join(self.addresses["masters"])

    @property
    def workers(self):
        return list(self.addresses["workers"])

    def config(self, **options):
        """A `zembrix.Config` for this cluster."""
        import zembrix

        return zembrix.Config(self.master_addr, **options)

    def control(self, cmd, **fields):
        """Sends one command and returns its answer; raises `ClusterError` when it is refused.

        control({"cmd": "primary", "master": 1}) and control("primary", master=1) are the same."""
        command = {"cmd": cmd} if isinstance(cmd, str) else dict(cmd)
        command.update(fields)
        with self._lock:
            if self._proc.poll() is not None:
                raise ClusterError(f"the test cluster has ended ({self._proc.returncode})")
            try:
                self._proc.stdin.write(json.dumps(command) + "\n")
                self._proc.stdin.flush()
            except BrokenPipeError:
                pass  # it ended meanwhile: the end of its output says so
            answer = json.loads(self._next_line())
        if not answer.get("ok"):
            raise ClusterError(f"{command['cmd']}: {answer.get('error')}")
        return answer

    def stop(self):
        """Ends the program; returns its exit status. Idempotent."""
        if self._proc.stdin and not self._proc.stdin.closed:
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self._proc.wait(timeout=ANSWER_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(timeout=ANSWER_TIMEOUT_S)
        self._proc.stdout.close()
        return self._proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
