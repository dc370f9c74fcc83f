"""The cluster fixtures: the program starts, answers control commands from any thread, and stops."""

import socket
import threading

import pytest

from cluster import ClusterError


def connect(address):
    host, port = address.rsplit(":", 1)
    socket.create_connection((host, int(port)), timeout=5).close()


def test_one_master_and_workers_on_hosts_of_their_own(cluster):
    assert cluster.masters == [cluster.master]
    assert cluster.master_addr == cluster.master
    assert [w.rsplit(":", 1)[0] for w in cluster.workers] == ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
    for address in [cluster.master, *cluster.workers]:
        connect(address)
    assert cluster.config().master_addrs == [cluster.master]


def test_three_masters(ha_cluster):
    assert len(set(ha_cluster.masters)) == 3
    assert ha_cluster.master == ha_cluster.masters[0]
    assert ha_cluster.config().master_addrs == ha_cluster.masters
    for address in ha_cluster.masters:
        connect(address)


def test_workers_may_share_one_host(cluster_factory):
    shared = cluster_factory(workers=2, shared_worker_host=True)
    assert [w.rsplit(":", 1)[0] for w in shared.workers] == ["127.0.0.1", "127.0.0.1"]


def test_a_refused_command_raises_with_the_programs_text(cluster):
    with pytest.raises(ClusterError, match='unknown server "worker9"'):
        cluster.control("stop", server="worker9")
    assert cluster.control({"cmd": "addresses"})["workers"] == cluster.workers


def test_commands_from_several_threads_get_their_own_answers(cluster):
    answers = {}

    def ask(i):
        answers[i] = cluster.control("put_block", server=f"worker{i % 3}", block_id=i, data=f"{i:02x}")
        answers[i] = cluster.control("block", server=f"worker{i % 3}", block_id=i)["data"]

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == {i: f"{i:02x}" for i in range(12)}


def test_a_program_that_ended_fails_the_next_command_instead_of_hanging(cluster_factory):
    ended = cluster_factory(workers=1)
    ended.control("quit")
    with pytest.raises(ClusterError, match="ended"):
        ended.control("addresses")
