"""The zembrix-test-cluster program: addresses first, then one answer per control line, and an
orderly stop at the end of its input. Usage: program_test.py <path of zembrix-test-cluster>"""

import json
import socket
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
    masters_and_worker_hosts(program)
    print("ok")


def connects(address):
    host, port = address.rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
        return True
    except ConnectionRefusedError:
        return False


def masters_and_worker_hosts(program):
    """Three Masters; Workers on loopback hosts of their own unless told to share 127.0.0.1;
    servers stopped and restarted on their addresses; the commands that change the Masters'
    worker list and the Workers' CheckBlocks answers."""
    proc = subprocess.Popen(
        [program, "--masters", "3", "--workers", "3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )

    def ask(command):
        proc.stdin.write(json.dumps(command) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    addresses = json.loads(proc.stdout.readline())
    masters, workers = addresses["masters"], addresses["workers"]
    assert len(set(masters)) == 3 and addresses["master"] == masters[0], addresses
    assert all(m.startswith("127.0.0.1:") for m in masters), addresses
    assert [w.rsplit(":", 1)[0] for w in workers] == ["127.0.0.2", "127.0.0.3", "127.0.0.4"], addresses
    assert ask({"cmd": "addresses"}) == {"ok": True, **addresses}

    assert ask({"cmd": "stop", "server": "worker1"}) == {"ok": True}
    assert ask({"cmd": "stop", "server": "master2"}) == {"ok": True}
    assert [connects(a) for a in masters + workers] == [True, True, False, True, False, True]
    assert ask({"cmd": "restart", "server": "worker1"}) == {"ok": True}
    assert ask({"cmd": "restart", "server": "master2"}) == {"ok": True}
    assert all(connects(a) for a in masters + workers)

    for good in [
        {"cmd": "primary", "master": 2},
        {"cmd": "master_role", "server": "master0", "primary": False},
        {"cmd": "worker_list", "servers": []},
        {"cmd": "add_worker", "server": "worker2"},
        {"cmd": "remove_worker", "server": "worker2"},
        {"cmd": "fail_worker_list", "code": 14, "times": -1},
        {"cmd": "check_blocks", "server": "worker0", "blocks": {"7": 100}},
        {"cmd": "check_blocks", "server": "worker0", "blocks": None},
    ]:
        assert ask(good) == {"ok": True}, good
    assert ask({"cmd": "check_blocks_calls", "server": "worker0"}) == {"ok": True, "calls": []}
    for bad, error in [
        ({"cmd": "primary", "master": -1}, "no Master -1"),
        ({"cmd": "stop", "server": "worker3"}, 'unknown server "worker3"'),
        ({"cmd": "worker_list", "servers": ["worker0", 1]}, '"servers" must hold Worker names'),
        (
            {"cmd": "check_blocks", "server": "worker0", "blocks": [7]},
            '"blocks" must map block ids to cached bytes, or be null',
        ),
    ]:
        assert ask(bad) == {"ok": False, "error": error}, bad
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0

    shared = subprocess.Popen(
        [program, "--workers", "2", "--shared-worker-host"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True
    )
    addresses = json.loads(shared.stdout.readline())
    assert addresses["masters"] == [addresses["master"]], addresses
    assert all(w.startswith("127.0.0.1:") for w in addresses["workers"]), addresses
    assert shared.wait(timeout=30) == 0
    usage = subprocess.run([program, "--masters", "0"], capture_output=True, text=True, timeout=30)
    assert usage.returncode == 2 and usage.stderr.startswith("usage:"), usage


if __name__ == "__main__":
    main(sys.argv[1])
