#!/usr/bin/env python3
"""Failover soak: three masters on 127.0.0.1/.2/.3 take 1,000 short jobs while the active central manager is killed.

Usage: bench/failover_soak.py BUILD_DIR [--seed N] [--jobs N] [--machines N] [--kills N] [--drain SECONDS] [--keep]
127.0.0.1 is the primary central manager and 127.0.0.2 its alternate (each runs only its master and, while it is
the active manager, the negotiator); 127.0.0.3 runs the schedd and the startd with simulated machines and is where
the jobs are submitted. The master and negotiator of the active manager are SIGKILLed N times (5 by default) at
seeded random moments; the killed master is started again a few seconds after the other has taken over. Heartbeats
every second, timeout 5 s. Prints jobs lost, run twice and stranded, and the longest time in which no negotiator
accepted connections; exits non-zero unless the three counts are 0.
"""
import argparse, os, random, re, signal, socket, subprocess, sys, tempfile, threading, time

from soak import report, reserve_ports

ADDR = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--machines", type=int, default=50)
    ap.add_argument("--kills", type=int, default=5)
    ap.add_argument("--drain", type=int, default=900)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rng = random.Random(a.seed)
    top = tempfile.mkdtemp(prefix="qx-failover-soak-")
    os.chmod(top, 0o755)
    munge_dir = os.path.join(top, "munge")
    subprocess.run([os.path.join(src, "scripts/munged-start"), munge_dir], check=True, stdout=subprocess.DEVNULL)
    bins = {"master": "master/Quorx_master", "negotiator": "cm/Quorx_negotiator", "schedd": "schedd/Quorx_schedd",
            "startd": "startd/Quorx_startd", "qxsubmit": "commands/qxsubmit", "qxq": "commands/qxq"}
    bins = {k: os.path.join(build, v) for k, v in bins.items()}
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    keys = ("MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT",
            "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT")
    port_holder, ports = reserve_ports(build, len(keys))
    port = dict(zip(keys, ports))
    dirs = [os.path.join(top, "m%d" % (i + 1)) for i in range(3)]
    for i, d in enumerate(dirs):
        os.mkdir(d)
        with open(os.path.join(d, "Quorx.cfg"), "w") as f:
            f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
        with open(os.path.join(d, "cluster.cfg"), "w") as f:
            f.write("COMM = %s\nLOG = %s\nBIND_ADDRESS = %s\nCENTRAL_MANAGER_LIST = %s %s\n" % (d, d, ADDR[i], ADDR[0],
                                                                                              ADDR[1]))
            f.write("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 5\nQUORX_ADMIN = %s\n" % user)
            f.write("MASTER = %s\nMASTER_LOG = %s/MasterLog\nMAIL_SPOOL = %s/mail\nRESTARTS_PER_HOUR = 120\n"
                    % (bins["master"], d, d))
            for k in ("NEGOTIATOR", "SCHEDD", "STARTD"):
                f.write("%s = %s\n%s_LOG = %s/%sLog\n%s_DEBUG = D_ALWAYS\n" % (k, bins[k.lower()], k, d, k, k))
            f.write("STARTER = %s\nSTARTER_LOG = %s/StarterLog\n" % (bins["startd"], d))
            for k in keys:
                f.write("%s = %d\n" % (k, port[k]))
            f.write("NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\nPOLLING_FREQUENCY = 5\n"
                    "POLLS_PER_UPDATE = 1\n")
            for m in ADDR[:2]:
                f.write("%s: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n" % m)
            f.write("default: type = machine\n    class = small(4)\nsmall: type = class\n%s: type = machine\n" % ADDR[2])
            for n in range(a.machines):
                f.write("node%03d: type = machine\n    schedd_runs_here = false\n    startd_host = %s\n" % (n, ADDR[2]))
    base = dict(os.environ, QUORX_MUNGE_SOCKET=os.path.join(munge_dir, "munge.socket"), RES_OPTIONS="timeout:1 attempts:1")
    env = [dict(base, QUORX_CONFIG=os.path.join(d, "Quorx.cfg")) for d in dirs]
    masters = [None, None, None]

    def start_master(i):
        masters[i] = subprocess.Popen([bins["master"], "-f"], env=env[i], cwd=dirs[i],
                                      stdout=open(os.path.join(dirs[i], "out"), "a"), stderr=subprocess.STDOUT)

    def negotiator_pid(i):
        try:
            pid = int(open(os.path.join(dirs[i], "Quorx_negotiator.pid")).read().split()[0])
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError, IndexError):
            return -1

    def accepting(i):
        s = socket.socket()
        s.settimeout(0.2)
        try:
            s.connect((ADDR[i], port["NEGOTIATOR_STREAM_PORT"]))
            return True
        except OSError:
            return False
        finally:
            s.close()

    # Sampled every 100 ms: the longest stretch with no negotiator accepting, and the most running at once.
    gaps = {"longest": 0.0, "since": None, "most": 0, "stop": False}

    def sampler():
        while not gaps["stop"]:
            now = time.time()
            up = any(accepting(i) for i in (0, 1))
            gaps["most"] = max(gaps["most"], sum(1 for i in (0, 1) if negotiator_pid(i) > 0))
            if up:
                if gaps["since"] is not None:
                    gaps["longest"] = max(gaps["longest"], now - gaps["since"])
                gaps["since"] = None
            elif gaps["since"] is None:
                gaps["since"] = now
            time.sleep(0.1)

    for i in range(3):
        start_master(i)
    t0 = time.time()
    while not os.path.exists(os.path.join(dirs[2], "schedd." + ADDR[2])) and time.time() - t0 < 60:
        time.sleep(0.2)
    while not accepting(0) and time.time() - t0 < 60:
        time.sleep(0.2)
    if not os.path.exists(os.path.join(dirs[2], "schedd." + ADDR[2])) or not accepting(0):
        print("failover_soak: the cluster did not come up; files kept in %s" % top)
        for m in masters:
            m.kill()
        subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir])
        return 2
    time.sleep(3)
    th = threading.Thread(target=sampler, daemon=True)
    th.start()

    span = max(60.0, a.jobs * 0.15)
    kill_at = sorted(rng.uniform(5, span) for _ in range(a.kills))
    submitted, failures, k, start = {}, 0, 0, time.time()
    pending_restart = []   # (time, machine)

    def active():
        for i in (0, 1):
            if negotiator_pid(i) > 0:
                return i
        return -1

    def do_kills():
        nonlocal k
        now = time.time() - start
        for when, i in list(pending_restart):
            if now >= when:
                start_master(i)
                pending_restart.remove((when, i))
                print("%6.1fs master of %s started again" % (now, ADDR[i]), flush=True)
        # One kill at a time: the next waits until both managers are back.
        if k < len(kill_at) and now >= kill_at[k] and not pending_restart:
            i = active()
            if i < 0 or masters[1 - i] is None or masters[1 - i].poll() is not None:
                return
            pid = negotiator_pid(i)
            masters[i].send_signal(signal.SIGKILL)
            masters[i].wait()
            if pid > 0:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            pending_restart.append((now + 5 + 5 + rng.uniform(2, 8), i))   # after the take-over
            print("%6.1fs SIGKILL master and negotiator of %s" % (now, ADDR[i]), flush=True)
            k += 1

    for n in range(a.jobs):
        tag = "j%04d" % n
        cmd = os.path.join(dirs[2], tag + ".cmd")
        with open(cmd, "w") as f:
            f.write("#QX job_name = %s\n#QX class = small\n#QX wall_clock_limit = 0:10:00\n" % tag)
            f.write("#QX requirements = (Machine != \"%s\")\n#QX executable = /bin/true\n#QX arguments = %d\n"
                    % (ADDR[2], rng.randint(1, 5)))
            f.write("#QX output = /dev/null\n#QX error = /dev/null\n#QX queue\n")
        for attempt in range(60):
            do_kills()
            r = subprocess.run([bins["qxsubmit"], cmd], env=env[2], cwd=dirs[2], capture_output=True, text=True)
            m = re.search(r'The job "([^"]+)"', r.stdout + r.stderr)
            if r.returncode == 0 and m:
                submitted[tag] = m.group(1)
                break
            failures += 1
            time.sleep(0.5)
        time.sleep(0.05)
    while k < len(kill_at) or pending_restart:
        do_kills()
        time.sleep(0.2)

    def spooled():
        try:
            return [n for n in os.listdir(os.path.join(dirs[2], "spool")) if re.fullmatch(r"job\.\d+", n)]
        except OSError:
            return []

    deadline = time.time() + a.drain
    empty, left = 0, set()
    while time.time() < deadline:
        r = subprocess.run([bins["qxq"]], env=env[2], cwd=dirs[2], capture_output=True, text=True)
        left = set(re.findall(r"\b(127\.0\.0\.3\.\d+)\.\d+\b", r.stdout))
        if r.returncode == 0 and not left and not spooled():
            empty += 1
            if empty >= 2:
                break
        else:
            empty = 0
        time.sleep(3)
    elapsed = time.time() - start
    gaps["stop"] = True
    th.join()

    log = ""
    for name in os.listdir(dirs[2]):
        if name.startswith("SCHEDDLog"):
            log += open(os.path.join(dirs[2], name), errors="replace").read()
    ended = set(re.findall(r"Job (\S+) has ended", log)) | set(re.findall(r"Step (\S+)\.\d+ is (?:Completed|Removed)", log))
    started = {}
    for st in re.findall(r"Step (\S+) is Running", log):
        started[st] = started.get(st, 0) + 1
    lost = ["j%04d" % t for t in range(a.jobs) if "j%04d" % t not in submitted]
    lost += [t for t, j in submitted.items() if j not in ended and j not in left]
    twice = [st for st, c in started.items() if c > 1]
    stranded = sorted(left)

    for m in masters:
        if m is not None and m.poll() is None:
            m.send_signal(signal.SIGTERM)
    for m in masters:
        if m is not None:
            try:
                m.wait(60)
            except subprocess.TimeoutExpired:
                m.kill()
    port_holder.stdin.close()
    port_holder.wait()
    subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    print("seed %d: %d jobs, %d machines, %d kills of the active manager, %d submit retries, %.0f s"
          % (a.seed, a.jobs, a.machines, k, failures, elapsed))
    print("longest time without a negotiator accepting: %.1f s (timeout 5 s, goal at most 7 s)" % gaps["longest"])
    print("most negotiators running at once: %d" % gaps["most"])
    return report(lost, twice, stranded, top, a.keep)


if __name__ == "__main__":
    sys.exit(main())
