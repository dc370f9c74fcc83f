"""The zembrix-test-cluster program: addresses first, then one answer per control line, and an
orderly stop at the end of its input. Usage: program_test.py <path of zembrix-test-cluster>"""

import json
import subprocess
import sys


def main(program):
    proc = subprocess.Popen([program, "--workers", "2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(command):
        proc.stdin.write(json.dumps(command) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    addresses = json.loads(proc.stdout.readline())
    assert addresses["master"].startswith("127.0.0.1:"), addresses
    assert len(addresses["workers"]) == 2, addresses
    assert len({addresses["master"], *addresses["workers"]}) == 3, addresses

    answer = ask({"cmd": "addresses"})
    assert answer == {"ok": True, **addresses}, answer
    path = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/CheckBlocks"
    assert ask({"cmd": "fail", "server": "worker1", "path": path, "code": 14, "message": "down", "times": 2}) == {
        "ok": True
    }
    assert ask({"cmd": "respond", "server": "master", "path": path, "messages": ["0a00"]}) == {"ok": True}
    assert ask({"cmd": "calls", "server": "worker0"}) == {"ok": True, "calls": []}
    assert ask({"cmd": "wait_calls", "server": "worker0", "count": 0}) == {"ok": True, "reached": True}
    assert ask({"cmd": "wait_calls", "server": "worker0", "count": 1, "timeout_ms": 10}) == {
        "ok": True,
        "reached": False,
    }

    for bad, error in [
        ({"cmd": "nope"}, 'unknown command "nope"'),
        ({"cmd": "fail", "server": "worker7", "path": path}, 'unknown server "worker7"'),
        ({"cmd": "respond", "server": "master", "path": path, "messages": ["0"]}, "odd number of hex digits"),
        ({"cmd": "delay", "server": "master", "path": path}, 'missing "ms"'),
    ]:
        answer = ask(bad)
        assert answer == {"ok": False, "error": error}, answer
    proc.stdin.write("not json\n")
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["ok"] is False

    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
