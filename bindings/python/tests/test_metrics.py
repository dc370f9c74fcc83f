"""Metrics reporting seen from Python: the pushgateway push at close, and a pushgateway that never
answers neither holds up `close` beyond its bound nor the exit of the process."""

import http.server
import socket
import threading
import time

import pytest

import zembrix

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy")


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


class _Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.pushes.append((self.path, self.headers["Content-Type"], body.decode()))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def pushgateway():
    server = http.server.HTTPServer(("127.0.0.1", 0), _Recorder)
    server.pushes = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def push_properties(endpoint, instance="py-host:1"):
    return {
        "zembrix.metrics.pushgateway.enabled": "true",
        "zembrix.metrics.pushgateway.endpoint": endpoint,
        "zembrix.metrics.pushgateway.instance": instance,
    }


def test_close_pushes_the_registry_once(cluster, pushgateway):
    endpoint = f"http://127.0.0.1:{pushgateway.server_address[1]}"
    client = zembrix.Zembrix(cluster.config(properties=push_properties(endpoint)))
    client.get_status("/")
    client.close()
    assert len(pushgateway.pushes) == 1
    path, content_type, body = pushgateway.pushes[0]
    assert path == "/metrics/job/zembrix_client/instance/py-host%3A1"
    assert content_type == "text/plain; version=0.0.4"
    assert "# TYPE zembrix_client_get_status_ops counter\n" in body
    assert body.endswith("\n")


def test_a_hung_pushgateway_bounds_close_and_not_the_exit(cluster, run_python):
    # Accepts the connection and reads the request, never answers.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []
    stop = threading.Event()

    def hold():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            held.append(conn)

    thread = threading.Thread(target=hold, daemon=True)
    thread.start()
    try:
        endpoint = f"http://127.0.0.1:{listener.getsockname()[1]}"
        started = time.monotonic()
        proc = run_python(
            f"""
            import time, zembrix
            client = zembrix.Zembrix(zembrix.Config({cluster.master_addr!r}, properties={push_properties(endpoint)!r}))
            start = time.monotonic()
            client.close()
            print(time.monotonic() - start)
            """,
            timeout=30,
        )
        total = time.monotonic() - started
    finally:
        stop.set()
        thread.join()
        for conn in held:
            conn.close()
        listener.close()
    close_took = float(proc.stdout.strip().splitlines()[-1])
    assert 4.5 <= close_took < 7.5
    # The interpreter exits while the push is still open.
    assert total < close_took + 5
    assert held, "the push reached the pushgateway"
