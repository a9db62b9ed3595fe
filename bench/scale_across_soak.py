#!/usr/bin/env python3
"""Scale-across soak: three clusters on 127.0.0.2/.3/.4 run 300 mixed steps, a third of them scale-across.

Usage: bench/scale_across_soak.py BUILD_DIR [--seed N] [--steps N] [--share F] [--machines N] [--slots N]
                                  [--gap SECONDS] [--drain SECONDS] [--no-compare] [--keep]
hub (127.0.0.2) is the main cluster, east and west its local ones, each with its negotiator, schedd and a startd of
simulated machines under the backfill scheduler. A share of the steps (a third by default) are scale-across packing
steps submitted on hub with more tasks than one local holds: hub divides each over east and west, both run their
shares, and hub's step completes once both have ended. The others are the locals' own short steps, serial or
parallel (the main cluster runs no steps of its own). Every step must complete exactly once: on its own cluster's
history, and for a scale-across step on hub with at most one completed share on each local, at least one in all.
Then (unless --no-compare) the same steps go, with the same gaps, to one cluster of the size of east and west
together (127.0.0.5), the scale-across ones as plain parallel steps. Prints each cluster's machine use while steps were queued, the mean
delay from submission to start of the scale-across steps in both runs, and the counts of steps not completed once;
exits non-zero when any step did not complete exactly once.
"""
import argparse, glob, os, random, re, signal, subprocess, sys, tempfile, time

from soak import report, reserve_ports

THREE = [("hub", "127.0.0.2"), ("east", "127.0.0.3"), ("west", "127.0.0.4")]
ONE = [("solo", "127.0.0.5")]
MUNGE = []     # the munge directory of this run
RUNNING = []   # the clusters whose daemons run, stopped on the way out whatever happens
KEYS = ("NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT")


def history(d):
    """The records of a cluster's schedd history: dicts of step, queue date, start, end, state and machines."""
    out = []
    for path in glob.glob(os.path.join(d, "**", "history*"), recursive=True):
        for line in open(path, errors="replace"):
            f = line.rstrip("\n").split("\t")
            if len(f) < 21 or not f[0].startswith("QXH"):
                continue
            # A run ended within the second it began has no length in the record,
            # and so no start: its dispatch time stands for it.
            start = int(f[14]) or (int(f[13]) if f[19] == "Completed" and f[20] else 0)
            out.append({"step": f[3], "queued": int(f[12]), "start": start, "end": int(f[15]),
                        "state": f[19], "machines": [m for m in f[20].split(",") if m]})
    return out


class Clusters:
    """The daemons of a set of clusters, each in its own directory and on its own address."""

    def __init__(self, top, build, src, clusters, machines, slots, port, env_base, scale_across, trace):
        self.clusters, self.build, self.src = clusters, build, src
        self.dirs = [os.path.join(top, name) for name, _ in clusters]
        self.procs = []
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.machines = {}
        for i, ((name, addr), d) in enumerate(zip(clusters, self.dirs)):
            os.mkdir(d)
            with open(os.path.join(d, "Quorx.cfg"), "w") as f:
                f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
            # The combined cluster has every machine of the three, with the same slots.
            own = [(n, s) for n, s in machines[i]]
            self.machines[name] = [n for n, _ in own] + [addr]
            with open(os.path.join(d, "cluster.cfg"), "w") as f:
                f.write("COMM = %s\nLOG = %s\nCENTRAL_MANAGER_LIST = %s\nBIND_ADDRESS = %s\nQUORX_ADMIN = %s\n"
                        % (d, d, addr, addr, user))
                for k in KEYS:
                    f.write("%s = %d\n" % (k, port[k]))
                f.write("NEGOTIATOR_LOG = %s/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES D_TRANSACTION%s\n"
                        % (d, " D_NEGOTIATE" if trace else ""))
                f.write("SCHEDD_LOG = %s/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n" % d)
                f.write("STARTD_LOG = %s/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n" % d)
                f.write("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                        "ACCT = A_ON\n")
                if scale_across:
                    f.write("LOCAL_CM_POLLING_INTERVAL = 1\nSCALE_ACROSS_SCHEDULING_TIMEOUT = 8\n")
                f.write("%s: type = machine\n    class = No_Class(%d)\n" % (addr, slots[i]))
                for _, other in clusters:
                    if other != addr:
                        f.write("%s: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
                                % other)
                for n, s in own:
                    f.write("%s: type = machine\n    startd_host = %s\n    schedd_runs_here = false\n"
                            "    class = No_Class(%d)\n" % (n, addr, s))
                if scale_across:
                    for j, (oname, oaddr) in enumerate(clusters):
                        f.write("%s: type = cluster\n    central_manager = %s\n    inbound_hosts = %s\n"
                                % (oname, oaddr, oaddr))
                        f.write("    inbound_schedd_port = %d\n    allow_scale_across_jobs = %s\n"
                                % (port["SCHEDD_STREAM_PORT"], "false" if j == 0 else "true"))
                        if j == 0:
                            f.write("    main_scale_across_cluster = true\n")
                        if oaddr == addr:
                            f.write("    local = true\n")
        self.env = [dict(env_base, QUORX_CONFIG=os.path.join(d, "Quorx.cfg")) for d in self.dirs]
        b = lambda p: os.path.join(build, p)
        for i, d in enumerate(self.dirs):
            addr = clusters[i][1]
            for name, args in (("negotiator", [b("cm/Quorx_negotiator"), "-c", d]),
                               ("schedd", [b("schedd/Quorx_schedd"), "-f", "-c", d]),
                               ("startd", [b("startd/Quorx_startd"), "-f", "-c", d, "-n", addr, "-u", "1"])):
                self.procs.append(subprocess.Popen(args, env=self.env[i], cwd=d,
                                                   stdout=open(os.path.join(d, name + ".out"), "a"),
                                                   stderr=subprocess.STDOUT))

    def log(self, i, name="NegotiatorLog"):
        p = os.path.join(self.dirs[i], name)
        return open(p, errors="replace").read() if os.path.exists(p) else ""

    def submit(self, i, path):
        for _ in range(20):
            r = subprocess.run([os.path.join(self.build, "commands/qxsubmit"), path], env=self.env[i],
                               cwd=self.dirs[i], capture_output=True, text=True)
            m = re.search(r'The job "([^"]+)"', r.stdout + r.stderr)
            if r.returncode == 0 and m:
                return m.group(1)
            self.refusal = (r.stdout + r.stderr).strip()
            time.sleep(0.5)
        print("qxsubmit %s: %s" % (os.path.basename(path), self.refusal))
        return None

    def stop(self):
        # Only the daemons started here, by their own process.
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def step_lines(step, slots, scale_across):
    kind, tasks, secs = step
    lines = "#QX wall_clock_limit = 0:05:00\n#QX output = /dev/null\n#QX error = /dev/null\n"
    lines += "#QX executable = /bin/sleep\n#QX arguments = %d\n" % secs
    if kind == "serial":
        return lines + "#QX queue\n"
    lines += "#QX job_type = parallel\n#QX total_tasks = %d\n" % tasks
    if kind == "across" and scale_across:
        lines += "#QX blocking = unlimited\n#QX cluster_option = scale_across\n"
    elif kind == "across":
        # On one cluster the same tasks on as few machines as hold them (a
        # packing step there counts one machine a task when it is submitted),
        # rounded up to whole machines: the tasks divide evenly over the nodes.
        lines = lines.replace("#QX total_tasks = %d\n" % tasks, "")
        lines += "#QX node = %d\n#QX tasks_per_node = %d\n" % (-(-tasks // slots), slots)
    else:
        lines += "#QX blocking = unlimited\n"
    return lines + "#QX queue\n"


def run(a, top, build, src, layout, plan, scale_across, env_base):
    port_holder, ports = reserve_ports(build, len(KEYS))
    port = dict(zip(KEYS, ports))
    names = [n for n, _ in layout]
    if scale_across:
        # hub's machines stand for whole steps: they hold as many tasks as both locals.
        machines = [[("%ssim%d" % (n, k), a.main_slots if n == "hub" else a.slots) for k in range(a.machines)]
                    for n in names]
        slots = [a.main_slots, a.slots, a.slots]
    else:
        # One cluster holding every machine of the three.
        # One cluster of the size of the two that run shares: its own machine stands for west's.
        machines = [[("%ssim%d" % (n, k), a.slots) for n, _ in THREE[1:] for k in range(a.machines)]
                    + [("eastcm", a.slots)]]
        slots = [a.slots]
    c = Clusters(top, build, src, layout, machines, slots, port, env_base, scale_across, a.trace)
    RUNNING.append(c)
    if scale_across:
        t0 = time.time()
        while time.time() - t0 < 60 and not all("LocalCMResetCmd from " + addr in c.log(0) for _, addr in THREE[1:]):
            time.sleep(0.5)
        if not all("LocalCMResetCmd from " + addr in c.log(0) for _, addr in THREE[1:]):
            c.stop()
            port_holder.stdin.close()
            return None
        time.sleep(3)
    else:
        time.sleep(3)
    submitted = []   # (kind, cluster index, job id)
    start = time.time()
    for n, (where, step) in enumerate(plan):
        i = where if scale_across else 0
        path = os.path.join(c.dirs[i], "s%04d.cmd" % n)
        with open(path, "w") as f:
            f.write("#QX job_name = s%04d\n" % n + step_lines(step, a.slots, scale_across))
        job = c.submit(i, path)
        submitted.append((step[0], i, job))
        time.sleep(a.gap)
    # Until every step has a history record on its cluster (a scale-across step's on hub).
    deadline = time.time() + a.drain
    want = {(i, j + ".0") for _, i, j in submitted if j}
    while time.time() < deadline:
        have = {(i, r["step"]) for i in range(len(layout)) for r in history(c.dirs[i])}
        if want <= have:
            break
        time.sleep(2)
    elapsed = time.time() - start
    time.sleep(2)
    c.stop()
    port_holder.stdin.close()
    port_holder.wait()
    recs = [history(d) for d in c.dirs]
    return {"submitted": submitted, "records": recs, "clusters": c, "elapsed": elapsed}


def machine_use(records, machines, since, until):
    """Busy machine-seconds over available machine-seconds from `since` to `until` (the time steps were queued)."""
    busy = 0
    for r in records:
        if r["start"] <= 0 or r["end"] <= r["start"]:
            continue
        s, e = max(r["start"], since), min(r["end"], until)
        if e > s:
            busy += (e - s) * len(set(r["machines"]) & set(machines))
    span = max(1, until - since) * len(machines)
    return 100.0 * busy / span


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--share", type=float, default=1 / 3, help="the share of scale-across steps")
    ap.add_argument("--machines", type=int, default=4, help="simulated machines of each cluster")
    ap.add_argument("--slots", type=int, default=2, help="tasks a machine of a local cluster runs")
    ap.add_argument("--main-slots", type=int, default=5,
                    help="tasks each of hub's machines holds: its simulated ones, less its own, bound a step's size")
    ap.add_argument("--gap", type=float, default=0.25, help="seconds between submissions")
    ap.add_argument("--drain", type=int, default=600)
    ap.add_argument("--no-compare", action="store_true")
    ap.add_argument("--trace", action="store_true", help="the negotiators log their scheduling decisions")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rng = random.Random(a.seed)
    top = tempfile.mkdtemp(prefix="qx-sa-soak-")
    os.chmod(top, 0o755)
    munge_dir = os.path.join(top, "munge")
    subprocess.run([os.path.join(src, "scripts/munged-start"), munge_dir], check=True, stdout=subprocess.DEVNULL)
    MUNGE.append(munge_dir)
    env_base = dict(os.environ, QUORX_MUNGE_SOCKET=os.path.join(munge_dir, "munge.socket"),
                    RES_OPTIONS="timeout:1 attempts:1")
    local_slots = (a.machines + 1) * a.slots
    across = set(rng.sample(range(a.steps), int(round(a.steps * a.share))))
    plan, own = [], 0
    for n in range(a.steps):
        if n in across:
            # More than one local holds, no more than both.
            plan.append((0, ("across", rng.randint(local_slots + 1, 2 * local_slots - 2), rng.randint(1, 3))))
        else:
            # The main cluster runs no steps of its own: they go to the locals.
            kind = "serial" if rng.random() < 0.6 else "parallel"
            plan.append((1 + own % 2, (kind, rng.randint(2, a.slots * 2), rng.randint(1, 3))))
            own += 1
    os.mkdir(os.path.join(top, "three"))
    three = run(a, os.path.join(top, "three"), build, src, THREE, plan, True, env_base)
    if three is None:
        print("scale_across_soak: the clusters did not come up; files kept in %s" % top)
        subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir])
        return 2
    lost, twice, stranded = [], [], []
    recs = three["records"]
    completed = [{} for _ in THREE]
    for i, rs in enumerate(recs):
        for r in rs:
            if r["state"] == "Completed":
                completed[i][r["step"]] = completed[i].get(r["step"], 0) + 1
    delays, solo_delays = [], []
    first_queued, last_end = None, 0
    for n, (kind, i, job) in enumerate(three["submitted"]):
        if job is None:
            lost.append("s%04d" % n)
            continue
        step = job + ".0"
        times = completed[i].get(step, 0)
        if times == 0:
            (stranded if any(r["step"] == step for r in recs[i]) else lost).append(step)
        elif times > 1:
            twice.append(step)
        if kind == "across":
            shares = [completed[k].get(step, 0) for k in (1, 2)]
            if any(s > 1 for s in shares):
                twice.append(step + "@share")
            if times == 1 and sum(shares) == 0:
                stranded.append(step + "@no-share")
            for r in recs[0]:
                if r["step"] == step and r["start"] > 0:
                    delays.append(r["start"] - r["queued"])
        for r in recs[i]:
            if r["step"] == step:
                first_queued = r["queued"] if first_queued is None else min(first_queued, r["queued"])
                last_end = max(last_end, r["end"])
    print("seed %d: %d steps (%d scale-across) over 3 clusters of %d machines, %.0f s"
          % (a.seed, a.steps, len(across), a.machines + 1, three["elapsed"]))
    for i, (name, _) in enumerate(THREE):
        print("  %s: machine use %.1f %%" % (name, machine_use(recs[i], three["clusters"].machines[name],
                                                                  first_queued or 0, last_end)))
    print("  scale-across start delay: mean %.2f s over %d steps"
          % (sum(delays) / max(1, len(delays)), len(delays)))
    if not a.no_compare:
        os.mkdir(os.path.join(top, "one"))
        one = run(a, os.path.join(top, "one"), build, src, ONE, plan, False, env_base)
        for kind, i, job in one["submitted"]:
            if kind != "across" or job is None:
                continue
            for r in one["records"][0]:
                if r["step"] == job + ".0" and r["start"] > 0:
                    solo_delays.append(r["start"] - r["queued"])
        rs = one["records"][0]
        q = min((r["queued"] for r in rs), default=0)
        e = max((r["end"] for r in rs), default=0)
        print("one cluster of the combined size: %.0f s, machine use %.1f %%"
              % (one["elapsed"], machine_use(rs, one["clusters"].machines["solo"], q, e)))
        print("  the same steps' start delay: mean %.2f s over %d steps"
              % (sum(solo_delays) / max(1, len(solo_delays)), len(solo_delays)))
    subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return report(lost, twice, stranded, top, a.keep)


if __name__ == "__main__":
    # A SIGTERM (a time-out around the driver) ends it through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    try:
        sys.exit(main())
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)   # a second one does not cut the clean-up short
        for c in RUNNING:
            c.stop()
        for m in MUNGE:
            subprocess.run([os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                         "scripts/munged-stop"), m], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
