#!/usr/bin/env python3
"""Road mix: a master-run cluster of one host, whose startd stands for N machines, takes a seeded workload.

Usage: bench/road_mix.py BUILD_DIR [--machines N] [--jobs N] [--seed N] [--streams N] [--mode MODE] [--keep]
Modes:
  mix      the jobs are submitted by parallel streams and run as they come (default)
  throughput
           one-machine jobs of 0 to 1 s (100,000 unless --jobs says) on machines of 4 CPUs that each run 4
           at once (1,000 unless --machines says), submitted by --streams streams (16 by default); prints
           the sustained starts per second, the mean wait from submission to start, how often the queue ran
           empty, and each daemon's CPU per job and the share of it spent in the kernel
  held     every job is submitted held, then all are released at once: the start rate apart from intake
           (with --stop-queued it ends once the negotiator's memory with every job queued is printed)
  submit   one qxsubmit's wall and CPU time against a live schedd (no machine runs anything)
  boot     --boots clusters are started one after another; each one's time until every machine is Idle
  backfill under the backfill scheduler: a long job of half the machines plus one, then a wide job of
           half the machines (each with a wall-clock limit a little above its run time), then --jobs mix
           jobs (5,000 unless --jobs says) under their class's limit of 10 minutes, or with --mix-margin
           each under a limit that much above its run time; prints the negotiator's CPU and its backfill cycles, each
           daemon's CPU per job, the makespan against the workload's floor, when the last step started and
           how much machine time went unused while steps waited, and how long after the long job's end
           the wide job started
A job asks for 1 machine (80 %), 2 (10 %), 4 (5 %), 8 (3 %) or 16 (2 %) and runs 1 to 5 s. Prints the submit
rate, one submit's mean and p95, when all had started and all had ended, the sustained starts per second, the
node utilisation, the negotiator's CPU per started step and each daemon's peak memory; with --cycle-log
(the negotiator logs its negotiation, which costs time) also the cycles' mean and p95 length.
"""
import argparse, os, random, re, resource, shutil, signal, subprocess, sys, tempfile, threading, time

BINS = {"master": "master/Quorx_master", "negotiator": "cm/Quorx_negotiator", "schedd": "schedd/Quorx_schedd",
        "startd": "startd/Quorx_startd", "qxsubmit": "commands/qxsubmit", "qxhold": "commands/qxhold",
        "qxstatus": "commands/qxstatus"}
DAEMONS = ("negotiator", "schedd", "startd", "master")
POLL_SECONDS = 5   # the startd's report interval


def percentile(values, p):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def mean(values):
    return sum(values) / len(values) if values else 0.0


class Cluster:
    """One cluster's files, ports and daemons under a temporary directory."""

    def __init__(self, a, build, src):
        self.a, self.build, self.src = a, build, src
        self.d = tempfile.mkdtemp(prefix="qx-road-")
        os.chmod(self.d, 0o755)
        self.bins = {k: os.path.join(build, v) for k, v in BINS.items()}
        ports_bin = os.path.join(build, "tests/support/qx_ports")
        for p in list(self.bins.values()) + [ports_bin]:
            if not os.access(p, os.X_OK):
                shutil.rmtree(self.d, ignore_errors=True)
                sys.exit("road_mix: %s was not built" % p)
        self.munge = os.path.join(self.d, "munge")
        subprocess.run([os.path.join(src, "scripts/munged-start"), self.munge], check=True, stdout=subprocess.DEVNULL)
        # Ports held by qx_ports for as long as it runs: given to no concurrent test or script.
        keys = ("MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT",
                "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT")
        self.port_holder = subprocess.Popen([ports_bin, str(len(keys))],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = self.port_holder.stdout.readline().split()
        if len(ports) != len(keys):
            # Nothing runs yet but the key daemon: it goes with the directory.
            subprocess.run([os.path.join(src, "scripts/munged-stop"), self.munge], stdout=subprocess.DEVNULL)
            shutil.rmtree(self.d, ignore_errors=True)
            sys.exit("road_mix: no free ports could be reserved")
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(os.path.join(self.d, "Quorx.cfg"), "w") as f:
            f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
        d = self.d
        with open(os.path.join(d, "cluster.cfg"), "w") as f:
            f.write("COMM = %s\nLOG = %s\nSPOOL = %s/spool\nCENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = %s\n"
                    % (d, d, d, user))
            f.write("MASTER = %s\nMASTER_LOG = %s/MasterLog\nMAIL_SPOOL = %s/mail\nRESTARTS_PER_HOUR = 120\n"
                    % (self.bins["master"], d, d))
            for k in ("NEGOTIATOR", "SCHEDD", "STARTD"):
                flags = "D_ALWAYS D_NEGOTIATE" if k == "NEGOTIATOR" and a.cycle_log else "D_ALWAYS"
                f.write("%s = %s\n%s_LOG = %s/%sLog\n%s_DEBUG = %s\n" % (k, self.bins[k.lower()], k, d, k, k, flags))
            f.write("STARTER = %s\nSTARTER_LOG = %s/StarterLog\n" % (self.bins["startd"], d))
            for k, p in zip(keys, ports):
                f.write("%s = %s\n" % (k, p))
            # Finished jobs leave at once; the cycle delay stays the default.
            f.write("NEGOTIATOR_REMOVE_COMPLETED = 0\nPOLLING_FREQUENCY = %d\nPOLLS_PER_UPDATE = 1\n" % POLL_SECONDS)
            if a.mode == "backfill":
                f.write("SCHEDULER_TYPE = BACKFILL\n")
            if a.machprio:
                f.write("MACHPRIO = %s\n" % a.machprio)
            f.write("mix: type = class\n    wall_clock_limit = 0:10:00\nlocal: type = class\n")
            f.write("localhost: type = machine\n    class = local(1)\n")
            per_machine = 4 if a.mode == "throughput" else 1
            for i in range(a.machines):
                f.write("node%05d: type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n"
                        "    class = mix(%d)\n    resources = ConsumableCpus(4)\n" % (i, per_machine))
        self.env = dict(os.environ, QUORX_CONFIG=os.path.join(d, "Quorx.cfg"),
                        QUORX_MUNGE_SOCKET=os.path.join(self.munge, "munge.socket"),
                        RES_OPTIONS="timeout:1 attempts:1")
        self.procs = []

    def path(self, *p):
        return os.path.join(self.d, *p)

    def start_master(self):
        self.procs.append(subprocess.Popen([self.bins["master"], "-f"], env=self.env, cwd=self.d,
                                           stdout=open(self.path("out"), "a"), stderr=subprocess.STDOUT))

    def start_schedd_alone(self):
        self.procs.append(subprocess.Popen([self.bins["schedd"], "-f", "-c", self.d], env=self.env, cwd=self.d,
                                           stdout=open(self.path("out"), "a"), stderr=subprocess.STDOUT))

    def pid(self, name):
        try:
            return int(open(self.path("Quorx_%s.pid" % name)).read().split()[0])
        except (OSError, ValueError, IndexError):
            return -1

    def wait_for(self, test, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if test():
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run([os.path.join(self.src, "scripts/munged-stop"), self.munge], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.port_holder.kill()
        self.port_holder.wait()

    def remove(self):
        shutil.rmtree(self.d, ignore_errors=True)


def proc_status(pid, field):
    """A /proc/PID/status field in KiB (VmHWM, VmRSS); 0 when the process is gone."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def save_smaps(a, pid, when):
    """With --smaps DIR, the negotiator's pid and its memory map by region at this point, for a look at what grew."""
    if not a.smaps:
        return
    os.makedirs(a.smaps, exist_ok=True)
    with open(os.path.join(a.smaps, "negotiator.pid"), "w") as f:
        f.write("%d\n" % pid)
    try:
        shutil.copyfile("/proc/%d/smaps" % pid, os.path.join(a.smaps, "smaps." + when))
    except OSError:
        pass


def thread_census(pid):
    """The threads of a process by their name (what /proc keeps of it); empty when the process is gone."""
    names = {}
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                n = open("/proc/%d/task/%s/comm" % (pid, t)).read().strip()
            except OSError:
                continue
            names[n] = names.get(n, 0) + 1
    except OSError:
        pass
    return names


def census_text(names):
    return ", ".join("%s %d" % (n, k) for n, k in sorted(names.items(), key=lambda x: -x[1]))


class ThreadPeaks(threading.Thread):
    """Samples the daemons' thread counts every 0.2 s and keeps each one's highest, with its names then."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids, self.done = pids, False
        self.peak = {k: (0, {}) for k in pids}

    def run(self):
        while not self.done:
            for k, p in self.pids.items():
                names = thread_census(p)
                if sum(names.values()) > self.peak[k][0]:
                    self.peak[k] = (sum(names.values()), names)
            time.sleep(0.2)


def proc_cpu(pid):
    """User plus system CPU seconds of a process so far."""
    return sum(proc_cpu_split(pid))


def proc_cpu_split(pid):
    """User and system CPU seconds of a process so far."""
    try:
        w = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return int(w[11]) / os.sysconf("SC_CLK_TCK"), int(w[12]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0, 0.0


def proc_start(pid):
    """When a process started, on the time.time() clock."""
    w = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    boot = time.time() - float(open("/proc/uptime").read().split()[0])
    return boot + int(w[19]) / os.sysconf("SC_CLK_TCK")


class LogTail(threading.Thread):
    """Reads a growing log and stamps each line that matches with the time it was read."""

    def __init__(self, path, pattern):
        super().__init__(daemon=True)
        self.path, self.pattern, self.seen, self.done = path, re.compile(pattern), [], False

    def run(self):
        while not os.path.exists(self.path) and not self.done:
            time.sleep(0.02)
        if self.done:
            return
        with open(self.path, errors="replace") as f:
            rest = ""
            while not self.done:
                chunk = f.read()
                if not chunk:
                    time.sleep(0.02)
                    continue
                now = time.time()
                lines = (rest + chunk).split("\n")
                rest = lines.pop()
                for line in lines:
                    m = self.pattern.search(line)
                    if m:
                        self.seen.append((now,) + m.groups())


def workload(a):
    rng = random.Random(a.seed)
    jobs = []
    for n in range(a.jobs):
        r = rng.random()
        nodes = 1 if r < 0.80 else 2 if r < 0.90 else 4 if r < 0.95 else 8 if r < 0.98 else 16
        jobs.append((n, nodes, rng.randint(1, 5)))
    return jobs


def write_job(c, n, nodes, seconds, held, limit=None):
    path = c.path("jobs", "r%05d.cmd" % n)
    with open(path, "w") as f:
        f.write("#QX job_name = r%05d\n#QX class = mix\n" % n)
        if limit is not None:
            f.write("#QX wall_clock_limit = %d\n" % limit)
        if nodes > 1:
            f.write("#QX job_type = parallel\n#QX node = %d\n#QX tasks_per_node = 1\n" % nodes)
        f.write("#QX executable = /bin/sleep\n#QX arguments = %s\n#QX output = /dev/null\n#QX error = /dev/null\n"
                "#QX notification = never\n" % (seconds,))
        if held:
            f.write("#QX hold = user\n")
        f.write("#QX queue\n")
    return path


def submit_one(c, path):
    """(job id or None, wall seconds, CPU seconds) of one qxsubmit."""
    t = time.perf_counter()
    p = subprocess.Popen([c.bins["qxsubmit"], path], env=c.env, cwd=c.d, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    out = p.stdout.read()
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    wall = time.perf_counter() - t
    m = re.search(r'The job "([^"]+)"', out)
    return (m.group(1) if m else None), wall, ru.ru_utime + ru.ru_stime


def submit_retrying(c, path):
    """submit_one, tried again for a few seconds while the schedd refuses: (job id, wall, CPU) or None."""
    for _ in range(20):
        jid, wall, cpu = submit_one(c, path)
        if jid:
            return jid, wall, cpu
        time.sleep(0.2)
    return None


def come_up(c, a):
    """Starts the cluster's master and waits for its machines: the seconds they took, or None when it did not come up."""
    c.start_master()
    if not c.wait_for(lambda: os.path.exists(c.path("schedd.localhost")) and c.pid("negotiator") > 0, 60):
        print("road_mix: the cluster did not come up; files in %s" % c.d)
        return None
    t_boot = time.time()
    while idle_count(c) < a.machines and time.time() - t_boot < 120:
        time.sleep(0.2)
    return time.time() - t_boot


def idle_count(c):
    r = subprocess.run([c.bins["qxstatus"]], env=c.env, cwd=c.d, capture_output=True, text=True)
    return len(re.findall(r"^node\d+\S*\s.*\bIdle\b", r.stdout, re.M))


def run_submit_cost(a, build, src):
    c = Cluster(a, build, src)
    try:
        c.start_schedd_alone()
        if not c.wait_for(lambda: os.path.exists(c.path("schedd.localhost")), 30):
            print("road_mix: the schedd did not come up; files in %s" % c.d)
            return 2
        os.makedirs(c.path("jobs"), exist_ok=True)
        path = write_job(c, 0, 1, 1, True)
        submit_one(c, path)   # the first one warms the page cache
        walls, cpus = [], []
        for _ in range(a.jobs):
            jid, w, u = submit_one(c, path)
            if jid is None:
                print("road_mix: a submission failed")
                return 1
            walls.append(w)
            cpus.append(u)
        print("machines %d: qxsubmit wall mean %.1f ms p95 %.1f ms, CPU mean %.1f ms (%d submissions)"
              % (a.machines, mean(walls) * 1e3, percentile(walls, 95) * 1e3, mean(cpus) * 1e3, len(walls)))
        return 0
    finally:
        c.stop()
        if not a.keep:
            c.remove()


def run_boot(a, build, src):
    times = []
    for b in range(a.boots):
        c = Cluster(a, build, src)
        try:
            c.start_master()
            if not c.wait_for(lambda: c.pid("startd") > 0 and os.path.exists("/proc/%d" % c.pid("startd")), 60):
                print("boot %d: no startd; files in %s" % (b + 1, c.d))
                times.append(None)
                continue
            t0 = proc_start(c.pid("startd"))
            up = None
            end = time.time() + a.boot_limit
            while time.time() < end:
                if idle_count(c) >= a.machines:
                    up = time.time() - t0
                    break
                time.sleep(0.1)
            times.append(up)
            print("boot %2d: %s" % (b + 1, "all %d Idle after %.2f s" % (a.machines, up) if up is not None
                                    else "not all Idle within %d s" % a.boot_limit), flush=True)
        finally:
            c.stop()
            if not a.keep:
                c.remove()
    ok = [t for t in times if t is not None and t <= 5.0]
    print("%d of %d boots all Idle within 5 s; times: %s" % (len(ok), len(times),
          " ".join("%.2f" % t if t is not None else "-" for t in times)))
    return 0 if len(ok) == len(times) else 1


def run_mix(a, build, src, held):
    c = Cluster(a, build, src)
    try:
        os.makedirs(c.path("jobs"), exist_ok=True)
        jobs = workload(a)
        paths = [write_job(c, n, nodes, s, held) for n, nodes, s in jobs]
        booted = come_up(c, a)
        if booted is None:
            return 2
        pids = {k: c.pid(k) for k in DAEMONS}
        print("machines up after %.1f s; startd RSS %d KiB" % (booted, proc_status(pids["startd"], "VmRSS")),
              flush=True)
        # The boot's burst of outbound orders holds threads for a while: the
        # reading before the jobs waits until the negotiator's count of them
        # has stayed the same for 2 s (at most 20 s).
        t_settle, last, same_since = time.time(), -1, time.time()
        while time.time() - t_settle < 20:
            n = sum(thread_census(pids["negotiator"]).values())
            if n != last:
                last, same_since = n, time.time()
            elif time.time() - same_since >= 2:
                break
            time.sleep(0.2)
        print("negotiator settled after %.1f s with %d threads" % (time.time() - t_settle, last), flush=True)
        neg_rss_before = proc_status(pids["negotiator"], "VmRSS")
        threads_before = {k: thread_census(p) for k, p in pids.items()}
        thread_peaks = ThreadPeaks(pids)
        thread_peaks.start()
        save_smaps(a, pids["negotiator"], "before")
        starts = LogTail(c.path("STARTDLog"), r"Step (\S+) started on (\S+)")
        ends = LogTail(c.path("STARTDLog"), r"Step (\S+) ended on (\S+)")
        done = LogTail(c.path("SCHEDDLog"), r"Step (\S+) is (?:Completed|Removed|Not Run)")
        for t in (starts, ends, done):
            t.start()
        cpu0 = proc_cpu(pids["negotiator"])

        results = [None] * len(jobs)
        t_submit = time.time()

        def stream(k):
            for i in range(k, len(jobs), a.streams):
                r = submit_retrying(c, paths[i])
                if r:
                    results[i] = r[:2]

        threads = [threading.Thread(target=stream, args=(k,)) for k in range(a.streams)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t_submitted = time.time()
        ids = [r[0] for r in results if r]
        walls = [r[1] for r in results if r]
        steps = {jid + ".0": jobs[i][1] for i, (jid, _) in ((i, r) for i, r in enumerate(results) if r)}
        t_release = t_submitted
        if held:
            time.sleep(2)
            rss = proc_status(pids["negotiator"], "VmRSS")
            print("negotiator RSS:   %d KiB with the %d jobs queued, %d KiB before them: %.2f KiB per queued step"
                  % (rss, len(ids), neg_rss_before, (rss - neg_rss_before) / max(1, len(ids))), flush=True)
            if a.stop_queued:
                return 0
            t_release = time.time()
            for k in range(0, len(ids), 500):
                subprocess.run([c.bins["qxhold"], "-r"] + ids[k:k + 500], env=c.env, cwd=c.d,
                               capture_output=True)
        deadline = time.time() + a.drain
        while time.time() < deadline and len({s[1] for s in done.seen}) < len(steps):
            time.sleep(0.1)
        t_end = time.time()
        cpu = proc_cpu(pids["negotiator"]) - cpu0
        # Ended jobs are let go at the negotiator's next cycle, which may wait
        # for the next machine report.
        time.sleep(POLL_SECONDS + 1)
        neg_rss_after = proc_status(pids["negotiator"], "VmRSS")
        threads_after = {k: thread_census(p) for k, p in pids.items()}
        thread_peaks.done = True
        save_smaps(a, pids["negotiator"], "after")
        peaks = {k: proc_status(p, "VmHWM") for k, p in pids.items()}
        for t in (starts, ends, done):
            t.done = True

        first_start = {}
        for t, step, m in starts.seen:
            first_start.setdefault(step, t)
        begun = {}
        busy = 0.0
        for t, step, m in starts.seen:
            begun[(step, m)] = t
        for t, step, m in ends.seen:
            if (step, m) in begun:
                busy += t - begun.pop((step, m))
        finished = {s[1] for s in done.seen}
        base = t_release if held else t_submit
        start_times = sorted(first_start.values())
        all_started = start_times[-1] - base if start_times else 0
        all_done = max((s[0] for s in done.seen), default=t_end) - base
        lo, hi = int(len(start_times) * 0.1), int(len(start_times) * 0.9)
        sustained = (hi - lo) / (start_times[hi] - start_times[lo]) if hi > lo and start_times[hi] > start_times[lo] else 0
        span = (max((s[0] for s in ends.seen), default=t_end) - start_times[0]) if start_times else 0
        util = busy / (a.machines * span) if span > 0 else 0

        print("mode %s, seed %d: %d jobs (%d steps on %d machine parts), %d machines, %d streams"
              % ("held" if held else "mix", a.seed, len(jobs), len(steps), sum(steps.values()), a.machines, a.streams))
        print("submitted:        %d in %.1f s: %.1f jobs/s; one submit mean %.1f ms, p95 %.1f ms"
              % (len(ids), t_submitted - t_submit, len(ids) / max(1e-9, t_submitted - t_submit),
                 mean(walls) * 1e3, percentile(walls, 95) * 1e3))
        print("all started:      %.1f s after the %s" % (all_started, "release" if held else "first submission"))
        print("all done:         %.1f s (%d of %d steps ended)" % (all_done, len(finished & set(steps)), len(steps)))
        print("sustained starts: %.1f steps/s (10th to 90th percentile of the starts)" % sustained)
        print("node utilisation: %.0f %% (machine-seconds busy over %.1f s of running)" % (100 * util, span))
        print("negotiator CPU:   %.2f s, %.2f ms per started step" % (cpu, 1e3 * cpu / max(1, len(first_start))))
        print("negotiator RSS:   %d KiB before, %d KiB after the jobs (%+.1f %%)"
              % (neg_rss_before, neg_rss_after, 100.0 * (neg_rss_after - neg_rss_before) / max(1, neg_rss_before)))
        print("peak memory:      " + ", ".join("%s %d KiB" % (k, v) for k, v in peaks.items()))
        print("threads:          " + ", ".join("%s %d before, %d after, peak %d" % (
            k, sum(threads_before[k].values()), sum(threads_after[k].values()), thread_peaks.peak[k][0]) for k in pids))
        for k in ("negotiator", "schedd", "startd"):
            print("%-18s%s" % (k + " threads:", "before: %s; after: %s; at the peak: %s" % (
                census_text(threads_before[k]), census_text(threads_after[k]), census_text(thread_peaks.peak[k][1]))))
        if a.cycle_log:
            cycles = []
            for name in os.listdir(c.d):
                if name.startswith("NEGOTIATORLog"):
                    for line in open(c.path(name), errors="replace"):
                        m = re.search(r"Dispatch cycle \d+: .*\((\d+) ms\), \d+ steps considered, (\d+) steps started", line)
                        if m:
                            cycles.append((int(m.group(1)), int(m.group(2))))
            ms = [x[0] for x in cycles]
            print("cycles:           %d, mean %.2f ms, p95 %d ms, %.2f starts per cycle (negotiation debug on)"
                  % (len(ms), mean(ms), percentile(ms, 95), mean([x[1] for x in cycles])))
        return 0 if len(finished & set(steps)) == len(steps) == len(jobs) else 1
    finally:
        c.stop()
        if not a.keep:
            c.remove()
        else:
            print("files kept in %s" % c.d)


def run_throughput(a, build, src):
    """One-machine jobs of 0 to 1 s as fast as the streams submit them; the starts per second sustained."""
    c = Cluster(a, build, src)
    try:
        os.makedirs(c.path("jobs"), exist_ok=True)
        # One job file per run time in hundredths of a second: the jobs differ in nothing else.
        paths = [write_job(c, h, 1, "%.2f" % (h / 100.0), False) for h in range(101)]
        rng = random.Random(a.seed)
        order = [rng.randint(0, 100) for _ in range(a.jobs)]
        booted = come_up(c, a)
        if booted is None:
            return 2
        print("machines up after %.1f s" % booted, flush=True)
        time.sleep(2)
        pids = {k: c.pid(k) for k in DAEMONS}
        starts = LogTail(c.path("STARTDLog"), r"Step (\S+) started on (\S+)")
        done = LogTail(c.path("SCHEDDLog"), r"Step (\S+) is (?:Completed|Removed|Not Run)")
        for t in (starts, done):
            t.start()
        cpu0 = {k: proc_cpu(p) for k, p in pids.items()}
        sys0 = {k: proc_cpu_split(p)[1] for k, p in pids.items()}
        submitted = {}                 # step -> when its qxsubmit returned
        submit_cpu = []
        lock = threading.Lock()
        t_submit = time.time()

        def stream(k):
            for i in range(k, a.jobs, a.streams):
                r = submit_retrying(c, paths[order[i]])
                if r:
                    with lock:
                        submitted[r[0] + ".0"] = time.time()
                        submit_cpu.append(r[2])

        threads = [threading.Thread(target=stream, args=(k,)) for k in range(a.streams)]
        for t in threads:
            t.start()
        # The queue is empty when every step submitted so far has started.
        samples = empty = 0
        while any(t.is_alive() for t in threads):
            time.sleep(0.1)
            with lock:
                queued = len(submitted)
            if queued > 0:
                samples += 1
                empty += queued <= len(starts.seen)
        t_submitted = time.time()
        deadline = time.time() + a.drain
        while time.time() < deadline and len({s[1] for s in done.seen} & set(submitted)) < len(submitted):
            time.sleep(0.1)
        t_end = time.time()
        cpu = {k: proc_cpu(p) - cpu0[k] for k, p in pids.items()}
        kernel = {k: proc_cpu_split(p)[1] - sys0[k] for k, p in pids.items()}
        for t in (starts, done):
            t.done = True
        first_start = {}
        for t, step, _ in starts.seen:
            first_start.setdefault(step, t)
        waits = [first_start[s] - t for s, t in submitted.items() if s in first_start]
        start_times = sorted(first_start.values())
        lo, hi = int(len(start_times) * 0.1), int(len(start_times) * 0.9)
        sustained = (hi - lo) / (start_times[hi] - start_times[lo]) if hi > lo and start_times[hi] > start_times[lo] else 0
        finished = {s[1] for s in done.seen} & set(submitted)
        n = max(1, len(submitted))
        print("mode throughput, seed %d: %d one-machine jobs of 0-1 s, %d machines of 4 CPUs, %d streams"
              % (a.seed, a.jobs, a.machines, a.streams))
        print("submitted:        %d in %.1f s: %.1f jobs/s" % (len(submitted), t_submitted - t_submit,
                                                               len(submitted) / max(1e-9, t_submitted - t_submit)))
        print("all done:         %.1f s after the first submission (%d of %d steps ended)"
              % (t_end - t_submit, len(finished), len(submitted)))
        print("sustained starts: %.1f steps/s (10th to 90th percentile of the starts)" % sustained)
        print("mean wait:        %.3f s from submission to start (p95 %.3f s)" % (mean(waits), percentile(waits, 95)))
        print("queue empty:      %.0f %% of the samples while submitting" % (100.0 * empty / max(1, samples)))
        print("CPU per job:      " + ", ".join("%s %.2f ms" % (k, 1e3 * cpu[k] / n) for k in DAEMONS)
              + ", qxsubmit %.2f ms" % (1e3 * mean(submit_cpu)))
        print("in the kernel:    " + ", ".join("%s %.0f %%" % (k, 100.0 * kernel[k] / max(1e-9, cpu[k])) for k in DAEMONS))
        return 0 if len(finished) == len(submitted) == a.jobs else 1
    finally:
        c.stop()
        if not a.keep:
            c.remove()
        else:
            print("files kept in %s" % c.d)

def mix_floor(l, w, mix, arrivals, t0, machines):
    """The backfill workload's floor from the long job's start: the wide job after the long job, the mix's
    machine-seconds on what the two leave free from the first mix submission on, and each mix job's
    submission plus its run; (floor, chain, capacity, arrival)."""
    chain = l + w
    long_nodes, wide_nodes = machines // 2 + 1, machines // 2
    work = float(sum(n * s for n, s in mix))
    first = min(arrivals) - t0 if arrivals else 0.0
    t = max(0.0, first)
    for until, free in ((l, machines - long_nodes), (l + w, machines - wide_nodes), (float("inf"), machines)):
        if t >= until:
            continue
        room = (until - t) * free
        if room >= work:
            t += work / free
            work = 0
            break
        work -= room
        t = until
    arrival = max((at - t0 + s for at, (_, s) in zip(arrivals, mix)), default=0.0)
    return max(chain, t, arrival), chain, t, arrival


def idle_machine_seconds(starts, ends, machines, since, until):
    """Machine-seconds no step ran on between two times, from the stamped start and end lines (one per
    machine a step runs on)."""
    events = sorted([(t, 1) for t, _, _ in starts] + [(t, -1) for t, _, _ in ends])
    busy, at, idle = 0, since, 0.0
    for t, d in events:
        if t > since:
            idle += max(0, machines - busy) * (min(t, until) - at)
            at = min(t, until)
        if t >= until:
            break
        busy += d
    return idle + max(0, machines - busy) * max(0.0, until - at)


def run_backfill(a, build, src):
    """A long job, a wide job that must wait for it, and mix jobs that backfill around them."""
    c = Cluster(a, build, src)
    try:
        os.makedirs(c.path("jobs"), exist_ok=True)
        long_nodes, wide_nodes = a.machines // 2 + 1, a.machines // 2
        margin = 10   # the wall-clock limits above the run times: the plan's ends come after the real ones
        long_path = write_job(c, 0, long_nodes, a.long_seconds, False, a.long_seconds + margin)
        wide_path = write_job(c, 1, wide_nodes, a.wide_seconds, False, a.wide_seconds + margin)
        jobs = workload(a)
        paths = [write_job(c, n + 2, nodes, sec, False, None if a.mix_margin is None else sec + a.mix_margin)
                 for n, nodes, sec in jobs]
        booted = come_up(c, a)
        if booted is None:
            return 2
        print("machines up after %.1f s" % booted, flush=True)
        time.sleep(2)
        pids = {k: c.pid(k) for k in DAEMONS}
        starts = LogTail(c.path("STARTDLog"), r"Step (\S+) started on (\S+)")
        ends = LogTail(c.path("STARTDLog"), r"Step (\S+) ended on (\S+)")
        done = LogTail(c.path("SCHEDDLog"), r"Step (\S+) is (?:Completed|Removed|Not Run)")
        for t in (starts, ends, done):
            t.start()
        cpu0 = {k: proc_cpu(p) for k, p in pids.items()}
        cycles0 = backfill_cycles(c)
        t_submit = time.time()
        long_id, _, _ = submit_one(c, long_path)
        if long_id is None:
            print("road_mix: the long job was not submitted")
            return 1
        long_step = long_id + ".0"
        if not c.wait_for(lambda: sum(1 for x in starts.seen if x[1] == long_step) >= long_nodes, 60):
            print("road_mix: the long job did not start within 60 s; files in %s" % c.d)
            return 1
        wide_id, _, _ = submit_one(c, wide_path)
        if wide_id is None:
            print("road_mix: the wide job was not submitted")
            return 1
        wide_step = wide_id + ".0"
        results = [None] * len(jobs)

        def stream(k):
            for i in range(k, len(jobs), a.streams):
                r = submit_retrying(c, paths[i])
                if r:
                    results[i] = (r[0], time.time(), r[2])

        threads = [threading.Thread(target=stream, args=(k,)) for k in range(a.streams)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t_submitted = time.time()
        steps = {long_step, wide_step} | {r[0] + ".0" for r in results if r}
        deadline = time.time() + a.drain
        while time.time() < deadline and len({s[1] for s in done.seen} & steps) < len(steps):
            time.sleep(0.1)
        cpu = {k: proc_cpu(p) - cpu0[k] for k, p in pids.items()}
        for t in (starts, ends, done):
            t.done = True
        cycles = backfill_cycles(c)
        finished = {s[1] for s in done.seen} & steps

        def first(seen, step):
            return min((t for t, s, _ in seen if s == step), default=None)

        def last(seen, step):
            return max((t for t, s, _ in seen if s == step), default=None)

        t0 = first(starts.seen, long_step)
        long_end, wide_start = last(ends.seen, long_step), first(starts.seen, wide_step)
        makespan = max((t for t, _, _ in ends.seen), default=t0) - t0
        ok = [(r[1], (n, sec)) for r, (_, n, sec) in zip(results, jobs) if r]
        floor, chain, capacity, arrival = mix_floor(a.long_seconds, a.wide_seconds, [x[1] for x in ok],
                                                    [x[0] for x in ok], t0, a.machines)
        n = len(steps)
        print("mode backfill, seed %d: a long job of %d machines for %d s, a wide job of %d for %d s, %d mix jobs, "
              "%d machines, %d streams" % (a.seed, long_nodes, a.long_seconds, wide_nodes, a.wide_seconds, len(jobs),
                                            a.machines, a.streams))
        print("submitted:        %d in %.1f s after the long job's start" % (len(ok) + 2, t_submitted - t_submit))
        print("all done:         %.1f s after the long job's start (%d of %d steps ended)" % (makespan, len(finished), n))
        print("floor:            %.1f s (long then wide %.1f s, the mix's machine-seconds %.1f s, the last arrival "
              "and its run %.1f s): %+.1f s over it" % (floor, chain, capacity, arrival, makespan - floor))
        last_start = max((t for t, _, _ in starts.seen), default=t0)
        first_arrival = min((x[0] for x in ok), default=t0)
        idle = idle_machine_seconds(starts.seen, ends.seen, a.machines, first_arrival, last_start)
        span = max(last_start - first_arrival, 1e-9)
        print("last start:       %.1f s after the long job's start, %.1f s before the end (mix jobs run up to 5 s)"
              % (last_start - t0, makespan - (last_start - t0)))
        print("idle while steps waited: %.0f machine-seconds from the first mix submission to the last start "
              "(%.1f %% of the machines' time)" % (idle, 100.0 * idle / (span * a.machines)))
        if long_end is not None and wide_start is not None:
            print("wide job:         started %.2f s after the long job's end (%.2f s after its start)"
                  % (wide_start - long_end, wide_start - t0))
        else:
            print("wide job:         did not start")
        print("negotiator CPU:   %.2f s; %d backfill cycles, %.2f s in them" % (
            cpu["negotiator"], cycles[0] - cycles0[0], cycles[1] - cycles0[1]))
        print("CPU per job:      " + ", ".join("%s %.2f ms" % (k, 1e3 * cpu[k] / n) for k in DAEMONS)
              + ", qxsubmit %.2f ms" % (1e3 * mean([x[2] for x in results if x])))
        on_time = long_end is not None and wide_start is not None and wide_start - long_end < 2
        return 0 if len(finished) == n and on_time else 1
    finally:
        c.stop()
        if not a.keep:
            c.remove()
        else:
            print("files kept in %s" % c.d)


def backfill_cycles(c):
    """The backfill cycles the negotiator has logged so far and the seconds they took."""
    n, took = 0, 0.0
    for name in os.listdir(c.d):
        if name.startswith("NEGOTIATORLog"):
            for line in open(c.path(name), errors="replace"):
                m = re.search(r"Do_hard_dispatching_time = ([0-9.]+) seconds", line)
                if m:
                    n += 1
                    took += float(m.group(1))
    return n, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--machines", type=int)
    ap.add_argument("--jobs", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--streams", type=int)
    ap.add_argument("--mode", choices=("mix", "held", "submit", "boot", "throughput", "backfill"), default="mix")
    ap.add_argument("--boots", type=int, default=20)
    ap.add_argument("--boot-limit", type=int, default=30)
    ap.add_argument("--drain", type=int, default=900)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--long-seconds", type=int, default=20, help="backfill mode: the long job's run time")
    ap.add_argument("--wide-seconds", type=int, default=10, help="backfill mode: the wide job's run time")
    ap.add_argument("--mix-margin", type=int, metavar="SECONDS",
                    help="backfill mode: each mix job's wall-clock limit this much above its run time, in place of "
                         "its class's 10 minutes")
    ap.add_argument("--machprio", metavar="EXPR", help="the cluster's MACHPRIO expression (0 - (LoadAvg) when unset)")
    ap.add_argument("--stop-queued", action="store_true", help="held mode: stop once the jobs are queued and measured")
    ap.add_argument("--smaps", metavar="DIR", help="write the negotiator's pid and its memory map before and after the jobs")
    ap.add_argument("--cycle-log", action="store_true", help="log the negotiation (slower) to print the cycle lengths")
    a = ap.parse_args()
    sizes = {"throughput": (1000, 100000, 16), "backfill": (1000, 5000, 8)}.get(a.mode, (100, 1000, 4))
    for name, default in zip(("machines", "jobs", "streams"), sizes):
        if getattr(a, name) is None:
            setattr(a, name, default)
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    if a.mode == "submit":
        return run_submit_cost(a, build, src)
    if a.mode == "boot":
        return run_boot(a, build, src)
    if a.mode == "throughput":
        return run_throughput(a, build, src)
    if a.mode == "backfill":
        return run_backfill(a, build, src)
    return run_mix(a, build, src, a.mode == "held")


if __name__ == "__main__":
    sys.exit(main())
