#!/usr/bin/env python3
"""Cluster figures for quorvane-discovery: one NATS server, several nodes, one
load process (discovery_load --worker) per node connecting from its own
127.0.0.x address, every client watching some ids of every node.

Steps: the storm (every worker registers its clients at once, as fast as its
node takes them), memory per client on each node, then signals between nodes
at a fixed total rate while some clients reconnect (churn). Figures only; this
is a benchmark, not a test.

  bench/discovery/cluster_bench.py [--nodes 4] [--clients-per-node 18000] [--watch 50]
      [--relay-rate 2000] [--relay-seconds 20] [--churn-per-s 20]
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import faulthandler
import urllib.request

faulthandler.register(signal.SIGUSR1)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f'timed out waiting for {what}')
        time.sleep(0.05)


def proc_status_kb(pid, field):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return -1


def proc_cpu_s(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def proc_run_wait_s(pid):
    # Time spent runnable but waiting for a CPU (other load on the machine).
    with open(f'/proc/{pid}/schedstat') as f:
        return int(f.read().split()[1]) / 1e9


def health(port):
    with urllib.request.urlopen(f'http://127.0.0.1:{port}/health', timeout=2) as r:
        return json.loads(r.read())


def pct(values, p):
    if not values:
        return 0.0
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


class Worker:
    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def tell(self, step):
        self.proc.stdin.write(step + '\n')
        self.proc.stdin.flush()

    def expect(self, tag):
        for line in self.proc.stdout:
            if line.startswith(tag + ' '):
                return json.loads(line[len(tag) + 1:])
        raise SystemExit(f'worker ended before {tag}')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--nodes', type=int, default=4)
    ap.add_argument('--clients-per-node', type=int, default=18000)
    ap.add_argument('--watch', type=int, default=50)
    ap.add_argument('--relay-rate', type=float, default=2000, help='signals per second, all nodes together')
    ap.add_argument('--relay-seconds', type=float, default=20)
    ap.add_argument('--churn-per-s', type=float, default=20, help='reconnections per second on each node')
    ap.add_argument('--in-flight', type=int, default=400, help='registrations in flight per worker')
    ap.add_argument('--ping-interval-ms', type=int, default=30000)
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'))
    ap.add_argument('--nats-server', default=shutil.which('nats-server') or '/usr/sbin/nats-server')
    a = ap.parse_args()
    server_bin = os.path.join(a.build, 'bin', 'quorvane-discovery')
    load_bin = os.path.join(a.build, 'bin', 'discovery_load')
    work = tempfile.mkdtemp(prefix='qv-cluster-bench-')
    token = secrets.token_hex(16)
    with open(os.path.join(work, 'token'), 'w') as f:
        f.write(token + '\n')
    nats_port = free_port()
    with open(os.path.join(work, 'nats.conf'), 'w') as f:
        f.write(f'listen: 127.0.0.1:{nats_port}\nmax_payload: 1048576\nauthorization {{ token: "{token}" }}\n')
    children = []
    try:
        print(f'cluster_bench: {a.nodes} nodes x {a.clients_per_node} clients, each watching {a.watch} ids; '
              f'relay {a.relay_rate:.0f}/s between nodes; churn {a.churn_per_s:.0f}/s per node; '
              f'{os.cpu_count()} CPUs; load average {open("/proc/loadavg").read().strip()}')
        nats_log = open(os.path.join(work, 'nats.log'), 'w')
        nats = subprocess.Popen([a.nats_server, '-c', os.path.join(work, 'nats.conf')], stderr=nats_log, stdout=nats_log)
        children.append(nats)
        wait_for('NATS', lambda: 'Server is ready' in open(os.path.join(work, 'nats.log')).read())

        nodes = []
        for i in range(a.nodes):
            name = f'node-{chr(97 + i)}'
            log_path = os.path.join(work, name + '.log')
            log = open(log_path, 'w')
            p = subprocess.Popen([server_bin, '--listen', '127.0.0.1:0', '--public-url', f'ws://{name}.test',
                                  '--ping-interval-ms', str(a.ping_interval_ms), '--log-level', os.environ.get('NODE_LOG', 'warn'),
                                  '--nats', f'nats://127.0.0.1:{nats_port}', '--nats-token-file',
                                  os.path.join(work, 'token')], stderr=log, stdout=log)
            children.append(p)
            nodes.append({'name': name, 'proc': p, 'log': log_path})
        # The port: a warn-level log has no "listening" line, so find the socket the process listens on.
        for n in nodes:
            def listening():
                for line in open('/proc/net/tcp').read().splitlines()[1:]:
                    parts = line.split()
                    if parts[3] != '0A':
                        continue
                    inode = parts[9]
                    fd_dir = f'/proc/{n["proc"].pid}/fd'
                    for fd in os.listdir(fd_dir):
                        try:
                            if os.readlink(os.path.join(fd_dir, fd)) == f'socket:[{inode}]':
                                n['port'] = int(parts[1].split(':')[1], 16)
                                return True
                        except OSError:
                            pass
                return False
            wait_for(f'{n["name"]} to listen', listening)
        wait_for('the cluster', lambda: all(health(n['port'])['nodes'] == a.nodes for n in nodes))

        env = dict(os.environ)
        workers = []
        seed = secrets.token_hex(8)
        total = a.nodes * a.clients_per_node
        for i, n in enumerate(nodes):
            args = [load_bin, '--worker', '--attach', f'127.0.0.1:{n["port"]}', '--clients', str(a.clients_per_node),
                    '--id-seed', seed, '--id-base', str(i * a.clients_per_node), '--id-total', str(total),
                    '--watch', str(a.watch), '--source', f'127.0.0.{10 + i}', '--in-flight', str(a.in_flight),
                    '--rates', str(int(a.relay_rate / a.nodes)), '--seconds', str(a.relay_seconds),
                    '--churn-per-s', str(a.churn_per_s), '--latency-file', os.path.join(work, f'lat-{i}.txt'),
                    '--verify-iterations', '20000']
            workers.append(Worker(args, env))
        print(f'[setup] NATS on {nats_port}; nodes on {", ".join(str(n["port"]) for n in nodes)}; workers started',
              flush=True)
        ids = [w.expect('IDS') for w in workers]
        for n in nodes:
            n['rss0'] = proc_status_kb(n['proc'].pid, 'VmRSS')
            n['cpu0'] = proc_cpu_s(n['proc'].pid)
            n['wait0'] = proc_run_wait_s(n['proc'].pid)

        t0 = time.monotonic()
        for w in workers:
            w.tell('storm')
        storms = [w.expect('STORM') for w in workers]
        storm_s = time.monotonic() - t0
        for n in nodes:
            n['cpu1'] = proc_cpu_s(n['proc'].pid)
            n['wait1'] = proc_run_wait_s(n['proc'].pid)
        print(f'\n[storm] {sum(s["registered"] for s in storms)} clients registered in {storm_s:.1f} s '
              f'(failed {sum(s["failed"] for s in storms)}, error texts {sum(s["errors"] for s in storms)})')
        for n, s, v in zip(nodes, storms, ids):
            cpu = n['cpu1'] - n['cpu0']
            print(f'[storm] {n["name"]}: {s["registered"]} in {s["seconds"]:.1f} s = {s["rate"]:.0f} registrations/s; '
                  f'raw verify {v["verify_per_s"]:.0f}/s; ratio {s["rate"] / v["verify_per_s"]:.2f}; '
                  f'node CPU {cpu:.1f} s = {1e6 * cpu / max(1, s["registered"]):.0f} us per registration '
                  f'(runnable but waiting for a CPU {n["wait1"] - n["wait0"]:.1f} s); '
                  f'answer -> peer-list p50 {s["answer_to_list_p50_ms"]:.1f} ms p99 {s["answer_to_list_p99_ms"]:.1f} ms; '
                  f'load process CPU {s["tool_cpu_s"]:.1f} s')

        # Memory once a ping round has handed freed pages back.
        time.sleep(a.ping_interval_ms / 1000 * 1.5)
        for n in nodes:
            rss = proc_status_kb(n['proc'].pid, 'VmRSS')
            hwm = proc_status_kb(n['proc'].pid, 'VmHWM')
            h = health(n['port'])
            print(f'[memory] {n["name"]}: VmRSS {rss} KiB (peak {hwm} KiB), {(rss - n["rss0"]) / a.clients_per_node:.2f} '
                  f'KiB per client of its own (it also holds the {total - a.clients_per_node} peers of the others); '
                  f'health {json.dumps(h)}')

        for w in workers:
            w.tell('relay')
        relays = [w.expect('RELAY') for w in workers]
        lat = []
        for i in range(a.nodes):
            with open(os.path.join(work, f'lat-{i}.txt')) as f:
                lat += [float(x) for x in f if x.strip()]
        lat.sort()
        sent = sum(r['sent'] for r in relays)
        received = sum(r['received'] for r in relays)
        print(f'\n[relay] {sent} signals between nodes at {sum(r["achieved_rate"] for r in relays):.0f}/s, '
              f'received {received}, lost {sent - received}; {sum(r["reconnected"] for r in relays)} reconnections '
              f'meanwhile')
        print(f'[relay] latency us: p50 {pct(lat, 50):.0f}  p90 {pct(lat, 90):.0f}  p99 {pct(lat, 99):.0f}  '
              f'p99.9 {pct(lat, 99.9):.0f}  max {lat[-1] if lat else 0:.0f}')
        print(f'[health] clients dropped by the nodes: {sum(r["dropped"] for r in relays)}; error texts '
              f'{sum(r["errors"] for r in relays)}')
        for w in workers:
            w.tell('quit')
        for w in workers:
            w.proc.wait(timeout=30)
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get('KEEP') is None:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('logs in', work)


if __name__ == '__main__':
    main()
