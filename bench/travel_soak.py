#!/usr/bin/env python3
"""Travel soak: three clusters on 127.0.0.2/.3/.4 take 500 jobs, a fifth of them scale-across, while daemons are SIGKILLed.

Usage: bench/travel_soak.py BUILD_DIR [--seed N] [--jobs N] [--travel-share F] [--kills N] [--machines N]
                             [--drain SECONDS] [--keep]
hub (127.0.0.2) is the main cluster, east and west its local ones, each with its negotiator, schedd and a startd of
simulated machines. A share of the jobs (a fifth by default) are scale-across jobs submitted on hub: hub's negotiator
orders its schedd to send each to east and west, whose schedds keep a copy and whose negotiators report the arrival
back. The others are each cluster's own jobs, a quarter of them real processes that write a ledger line as they start.
east's schedd and hub's negotiator are SIGKILLed in turn (6 kills by default) at seeded moments while jobs are
submitted and travel, and started again at once. A copy does not start until the main cluster orders it, so a
scale-across job is counted as where it is: on hub and on each local exactly once, both locals RECEIVED in hub's
arrival table at the end. Prints jobs lost, run twice and stranded; exits non-zero unless all three are 0.
"""
import argparse, os, random, re, signal, subprocess, sys, tempfile, time

from soak import report, reserve_ports

CLUSTERS = [("hub", "127.0.0.2"), ("east", "127.0.0.3"), ("west", "127.0.0.4")]


def read_logs(d, prefix):
    text = ""
    for name in sorted(os.listdir(d)):
        if name.startswith(prefix):
            text += open(os.path.join(d, name), errors="replace").read()
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=500)
    ap.add_argument("--travel-share", type=float, default=0.2, help="the share of scale-across jobs")
    ap.add_argument("--kills", type=int, default=6, help="SIGKILLs, east's schedd and hub's negotiator in turn")
    ap.add_argument("--machines", type=int, default=20, help="simulated machines of each cluster")
    ap.add_argument("--drain", type=int, default=300)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rng = random.Random(a.seed)
    top = tempfile.mkdtemp(prefix="qx-travel-soak-")
    os.chmod(top, 0o755)
    munge_dir = os.path.join(top, "munge")
    subprocess.run([os.path.join(src, "scripts/munged-start"), munge_dir], check=True, stdout=subprocess.DEVNULL)
    bins = {"negotiator": "cm/Quorx_negotiator", "schedd": "schedd/Quorx_schedd", "startd": "startd/Quorx_startd",
            "qxsubmit": "commands/qxsubmit", "qxq": "commands/qxq"}
    bins = {k: os.path.join(build, v) for k, v in bins.items()}
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    keys = ("NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT")
    port_holder, ports = reserve_ports(build, len(keys))
    port = dict(zip(keys, ports))
    dirs = [os.path.join(top, name) for name, _ in CLUSTERS]
    # The ports are the same in every cluster, as on separate hosts; each cluster binds its own address.
    for (name, addr), d in zip(CLUSTERS, dirs):
        os.mkdir(d)
        with open(os.path.join(d, "Quorx.cfg"), "w") as f:
            f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
        with open(os.path.join(d, "cluster.cfg"), "w") as f:
            f.write("COMM = %s\nLOG = %s\nCENTRAL_MANAGER_LIST = %s\nBIND_ADDRESS = %s\nQUORX_ADMIN = %s\n"
                    % (d, d, addr, addr, user))
            for k in keys:
                f.write("%s = %d\n" % (k, port[k]))
            f.write("NEGOTIATOR_LOG = %s/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES D_TRANSACTION\n" % d)
            f.write("SCHEDD_LOG = %s/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n" % d)
            f.write("STARTD_LOG = %s/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n" % d)
            f.write("LOCAL_CM_POLLING_INTERVAL = 1\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 120\nNEGOTIATOR_INTERVAL = 1\n")
            f.write("NEGOTIATOR_REMOVE_COMPLETED = 1\n")
            f.write("%s: type = machine\n    class = No_Class(2)\n" % addr)
            for _, other in CLUSTERS:
                if other != addr:
                    f.write("%s: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n" % other)
            for n in range(a.machines):
                f.write("%ssim%d: type = machine\n    startd_host = %s\n    schedd_runs_here = false\n"
                        "    class = No_Class(2)\n" % (name, n, addr))
            for i, (oname, oaddr) in enumerate(CLUSTERS):
                f.write("%s: type = cluster\n    central_manager = %s\n    inbound_hosts = %s\n" % (oname, oaddr, oaddr))
                f.write("    inbound_schedd_port = %d\n    allow_scale_across_jobs = %s\n"
                        % (port["SCHEDD_STREAM_PORT"], "false" if i == 0 else "true"))
                if i == 0:
                    f.write("    main_scale_across_cluster = true\n")
                if oaddr == addr:
                    f.write("    local = true\n")
    base = dict(os.environ, QUORX_MUNGE_SOCKET=os.path.join(munge_dir, "munge.socket"),
                RES_OPTIONS="timeout:1 attempts:1")
    env = [dict(base, QUORX_CONFIG=os.path.join(d, "Quorx.cfg")) for d in dirs]
    ledger = os.path.join(top, "ledger")
    with open(os.path.join(top, "real.sh"), "w") as f:
        f.write("#!/bin/sh\necho \"start $1 $QX_STEP_ID\" >> %s\nsleep $2\n" % ledger)
    os.chmod(os.path.join(top, "real.sh"), 0o755)

    procs = {}   # (cluster index, daemon) -> Popen

    def start(i, daemon):
        d = dirs[i]
        # A killed daemon leaves its socket behind.
        sock = {"negotiator": "negotiator_unix_stream_socket", "schedd": "schedd." + CLUSTERS[i][1]}.get(daemon)
        if sock and (i, daemon) in procs:
            try:
                os.unlink(os.path.join(d, sock))
            except OSError:
                pass
        args = {"negotiator": [bins["negotiator"], "-c", d], "schedd": [bins["schedd"], "-f", "-c", d],
                "startd": [bins["startd"], "-f", "-c", d, "-n", CLUSTERS[i][1], "-u", "1"]}[daemon]
        procs[(i, daemon)] = subprocess.Popen(args, env=env[i], cwd=d, stdout=open(os.path.join(d, daemon + ".out"), "a"),
                                              stderr=subprocess.STDOUT)

    def stop_all():
        for p in procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs.values():
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    for i in range(3):
        for daemon in ("negotiator", "schedd", "startd"):
            start(i, daemon)
    t0 = time.time()
    hub_log = lambda: read_logs(dirs[0], "NegotiatorLog")
    while time.time() - t0 < 60 and not all("LocalCMResetCmd from " + addr in hub_log() for _, addr in CLUSTERS[1:]):
        time.sleep(0.5)
    if not all("LocalCMResetCmd from " + addr in hub_log() for _, addr in CLUSTERS[1:]):
        print("travel_soak: the clusters did not come up; files kept in %s" % top)
        stop_all()
        subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir])
        return 2
    time.sleep(3)

    travel = set(rng.sample(range(a.jobs), int(a.jobs * a.travel_share)))
    span = max(30.0, a.jobs * 0.12)
    kill_at = sorted(rng.uniform(5, span) for _ in range(a.kills))
    victims = [(1, "schedd"), (0, "negotiator")]
    submitted = {}   # tag -> (cluster index, job id)
    failures, k, start_t = 0, 0, time.time()

    def do_kills():
        nonlocal k
        while k < len(kill_at) and time.time() - start_t >= kill_at[k]:
            i, daemon = victims[k % 2]
            p = procs[(i, daemon)]
            p.send_signal(signal.SIGKILL)
            p.wait()
            start(i, daemon)
            print("%6.1fs SIGKILL %s of %s, started again" % (time.time() - start_t, daemon, CLUSTERS[i][0]),
                  flush=True)
            k += 1

    own = 0
    for n in range(a.jobs):
        tag = "j%04d" % n
        if n in travel:
            i = 0
        else:
            i = own % 3
            own += 1
        addr = CLUSTERS[i][1]
        cmd = os.path.join(dirs[i], tag + ".cmd")
        with open(cmd, "w") as f:
            f.write("#QX job_name = %s\n#QX wall_clock_limit = 0:10:00\n" % tag)
            if n in travel:
                # No machine matches it: a copy waits for the main cluster's order.
                f.write("#QX cluster_option = scale_across\n#QX requirements = (Machine == \"none\")\n"
                        "#QX executable = /bin/true\n")
            elif rng.random() < 0.25:
                f.write("#QX requirements = (Machine == \"%s\")\n#QX executable = %s/real.sh\n#QX arguments = %s %d\n"
                        % (addr, top, tag, rng.randint(1, 2)))
            else:
                f.write("#QX requirements = (Machine != \"%s\")\n#QX executable = /bin/true\n#QX arguments = %d\n"
                        % (addr, rng.randint(1, 3)))
            f.write("#QX output = /dev/null\n#QX error = /dev/null\n#QX queue\n")
        for attempt in range(60):
            do_kills()
            r = subprocess.run([bins["qxsubmit"], cmd], env=env[i], cwd=dirs[i], capture_output=True, text=True)
            m = re.search(r'The job "([^"]+)"', r.stdout + r.stderr)
            if r.returncode == 0 and m:
                submitted[tag] = (i, m.group(1))
                break
            failures += 1
            time.sleep(0.5)
        time.sleep(0.02)
    while k < len(kill_at):
        do_kills()
        time.sleep(0.2)

    sa_jobs = {j for t, (i, j) in submitted.items() if int(t[1:]) in travel}
    state_re = re.compile(r"SA: ScaleAcrossStepCluster::state\((\S+)\.0, (east|west)\) \S+->(\S+)")

    # What a cluster's schedd holds: the cluster's own jobs it lists (a copy keeps hub's id), how many
    # copies from hub it lists and their jobs.
    def listed(i):
        r = subprocess.run([bins["qxq"], "-x", "-l"], env=env[i], cwd=dirs[i], capture_output=True, text=True)
        own_host = CLUSTERS[i][1]
        ids = {j for j in re.findall(r"Job Step Id: (127\.0\.0\.\d\.\d+)\.\d+\n", r.stdout) if j.startswith(own_host + ".")}
        held = set()
        if i > 0:
            for block in r.stdout.split("===== Job Step ")[1:]:
                m = re.search(r"Job Step Id: (127\.0\.0\.\d\.\d+)\.\d+\n", block)
                if m and "Submitting Cluster: hub\n" in block:
                    held.add(m.group(1))
        return r.returncode == 0, ids, r.stdout.count("Submitting Cluster: hub\n") if i > 0 else 0, held

    def arrival():
        last = {}
        for m in state_re.finditer(hub_log()):
            last[(m.group(1), m.group(2))] = m.group(3)
        return last

    deadline = time.time() + a.drain
    settled = 0
    views = [set(), set(), set()]
    copies_listed = [0, 0, 0]
    held = [set(), set(), set()]
    last = {}
    while time.time() < deadline:
        ok = True
        for i in range(3):
            good, views[i], copies_listed[i], held[i] = listed(i)
            ok = ok and good
        last = arrival()
        own_left = [j for i in range(3) for j in views[i] if j not in sa_jobs]
        travelling = [j for j in sa_jobs for c in ("east", "west") if last.get((j, c)) != "RECEIVED"]
        if ok and not own_left and not travelling:
            settled += 1
            if settled >= 2:
                break
        else:
            settled = 0
        time.sleep(3)
    elapsed = time.time() - start_t
    # The arrival table as it stood before the stop: a local negotiator that shuts down first is marked down,
    # and its copies TIMEOUT, on the main cluster.
    stop_all()

    # The copies each local took, less those that ended there: more than one is a job run twice. A kill
    # between a copy's spooling and its log line leaves it without the line, so whether a local holds it
    # is what the local lists.
    ended, started, copies = set(), {}, {}
    for i, d in enumerate(dirs):
        log = read_logs(d, "ScheddLog")
        ends = re.findall(r"Job (\S+) has ended", log)
        ended |= set(ends) | set(re.findall(r"Step (\S+)\.\d+ is (?:Completed|Removed)", log))
        if i > 0:
            for j in re.findall(r"Distributed copy of job (\S+) from \S+ \(cluster hub\) taken", log):
                copies[(j, i)] = copies.get((j, i), 0) + 1
            for j in ends:
                if (j, i) in copies:
                    copies[(j, i)] -= 1
    if os.path.exists(ledger):
        for line in open(ledger):
            w = line.split()
            if len(w) == 3 and w[0] == "start":
                started[w[2]] = started.get(w[2], 0) + 1
    lost, twice, stranded = [], [], []
    for tag in ("j%04d" % n for n in range(a.jobs)):
        if tag not in submitted:
            lost.append(tag)
            continue
        i, j = submitted[tag]
        if j in sa_jobs:
            if j not in views[0]:
                lost.append(j)
            for c in (1, 2):
                if copies.get((j, c), 0) > 1:
                    twice.append("%s@%s" % (j, CLUSTERS[c][0]))
                if j not in held[c] or last.get((j, CLUSTERS[c][0])) != "RECEIVED":
                    stranded.append("%s@%s" % (j, CLUSTERS[c][0]))
        elif j in views[i]:
            stranded.append(j)
        elif j not in ended:
            lost.append(j)
    twice += [st for st, c in started.items() if c > 1]
    # Every copy a local holds is in its queue, once.
    for c in (1, 2):
        if copies_listed[c] != len(sa_jobs):
            stranded.append("%d of %d copies listed on %s" % (copies_listed[c], len(sa_jobs), CLUSTERS[c][0]))

    port_holder.stdin.close()
    port_holder.wait()
    subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    print("seed %d: %d jobs (%d scale-across), %d machines a cluster, %d kills, %d submit retries, %.0f s"
          % (a.seed, a.jobs, len(travel), a.machines, k, failures, elapsed))
    return report(lost, twice, stranded, top, a.keep)


if __name__ == "__main__":
    sys.exit(main())
