#!/usr/bin/env python3
"""Soak: a master-run cluster of one host and 100 simulated machines takes 1,000 jobs while its daemons are SIGKILLed.

Usage: bench/soak.py BUILD_DIR [--seed N] [--jobs N] [--machines N] [--drain SECONDS] [--span SECONDS] [--kills N]
                      [--keep]
A quarter of the jobs are real processes that write a ledger line at their start and end. The negotiator,
schedd, startd and master are each SIGKILLed N times (twice by default) at seeded random moments (a killed master is replaced by a
new one, which adopts its daemons). Prints jobs lost, run twice and stranded, and ended jobs missing from (or steps twice in) the accounting history;
exits non-zero unless all are 0.
"""
import argparse, os, random, re, shutil, signal, subprocess, sys, tempfile, time, zlib


def reserve_ports(build, n):
    """Ports held by qx_ports for as long as the returned process runs: outside the ephemeral range and
    given to no concurrent test or script."""
    holder = subprocess.Popen([os.path.join(build, "tests/support/qx_ports"), str(n)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    line = holder.stdout.readline().split()
    if len(line) != n:
        sys.exit("soak: no free ports could be reserved")
    return holder, [int(p) for p in line]


def report(lost, twice, stranded, top, keep, extra=False):
    """Prints the three counts and up to ten ids of each; keeps `top` when any is not 0 (or `extra`, or `keep`),
    else removes it. Returns the exit code: 1 when any is not 0 or `extra`."""
    print("jobs lost: %d\njobs run twice: %d\njobs stranded: %d" % (len(set(lost)), len(set(twice)), len(set(stranded))))
    for what, ids in (("lost", sorted(set(lost))), ("run twice", sorted(set(twice))), ("stranded", sorted(set(stranded)))):
        if ids:
            print("  %s: %s%s" % (what, " ".join(ids[:10]), " ..." if len(ids) > 10 else ""))
    bad = bool(lost or twice or stranded or extra)
    if bad or keep:
        print("files kept in %s" % top)
    else:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--machines", type=int, default=100)
    ap.add_argument("--drain", type=int, default=900)
    ap.add_argument("--kills", type=int, default=2, help="SIGKILLs of each of the four daemons")
    ap.add_argument("--span", type=float, default=0, help="seconds over which the kills fall (default: 0.6 s a job)")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rng = random.Random(a.seed)
    d = tempfile.mkdtemp(prefix="qx-soak-")
    os.chmod(d, 0o755)
    munge_dir = os.path.join(d, "munge")
    subprocess.run([os.path.join(src, "scripts/munged-start"), munge_dir], check=True, stdout=subprocess.DEVNULL)
    bins = {"master": "master/Quorx_master", "negotiator": "cm/Quorx_negotiator", "schedd": "schedd/Quorx_schedd",
            "startd": "startd/Quorx_startd", "qxsubmit": "commands/qxsubmit", "qxq": "commands/qxq"}
    for k, v in bins.items():
        p = os.path.join(build, v)
        if not os.access(p, os.X_OK):
            found = subprocess.run(["find", build, "-name", os.path.basename(v), "-type", "f", "-perm", "-u+x"],
                                   capture_output=True, text=True).stdout.split()
            p = found[0] if found else p
        bins[k] = p
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(d, "Quorx.cfg"), "w") as f:
        f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
    with open(os.path.join(d, "cluster.cfg"), "w") as f:
        f.write("COMM = %s\nLOG = %s\nCENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = %s\n" % (d, d, user))
        f.write("ACCT = A_ON\n")
        f.write("MASTER = %s\nMASTER_LOG = %s/MasterLog\nMAIL_SPOOL = %s/mail\nRESTARTS_PER_HOUR = 120\n"
                % (bins["master"], d, d))
        for k in ("NEGOTIATOR", "SCHEDD", "STARTD"):
            f.write("%s = %s\n%s_LOG = %s/%sLog\n%s_DEBUG = D_ALWAYS\n" % (k, bins[k.lower()], k, d, k, k))
        f.write("STARTER = %s\nSTARTER_LOG = %s/StarterLog\n" % (bins["startd"], d))
        keys = ("MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "SCHEDD_STREAM_PORT",
                "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT")
        port_holder, ports = reserve_ports(build, len(keys))
        for k, p in zip(keys, ports):
            f.write("%s = %d\n" % (k, p))
        f.write("NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\nPOLLING_FREQUENCY = 5\nPOLLS_PER_UPDATE = 1\n")
        f.write("default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n")
        for i in range(a.machines):
            f.write("node%03d: type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n" % i)
    env = dict(os.environ, QUORX_CONFIG=os.path.join(d, "Quorx.cfg"),
               QUORX_MUNGE_SOCKET=os.path.join(munge_dir, "munge.socket"), RES_OPTIONS="timeout:1 attempts:1")
    ledger = os.path.join(d, "ledger")
    with open(os.path.join(d, "real.sh"), "w") as f:
        f.write("#!/bin/sh\necho \"start $1 $QX_STEP_ID\" >> %s\nsleep $2\necho \"end $1 $QX_STEP_ID\" >> %s\n"
                % (ledger, ledger))
    os.chmod(os.path.join(d, "real.sh"), 0o755)

    masters = []

    def start_master():
        masters.append(subprocess.Popen([bins["master"], "-f"], env=env, cwd=d, stdout=open(os.path.join(d, "out"), "a"),
                                        stderr=subprocess.STDOUT))

    def record_pid(name):
        try:
            return int(open(os.path.join(d, name + ".pid")).read().split()[0])
        except (OSError, ValueError, IndexError):
            return -1

    start_master()
    t0 = time.time()
    while not os.path.exists(os.path.join(d, "schedd.localhost")) and time.time() - t0 < 60:
        time.sleep(0.2)
    if not os.path.exists(os.path.join(d, "schedd.localhost")):
        print("soak: the cluster did not come up; files kept in %s" % d)
        masters[-1].kill()
        subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir])
        return 2
    time.sleep(2)

    # The kill moments, over the time the jobs take to submit and run.
    span = a.span if a.span > 0 else max(30.0, a.jobs * 0.6)
    kills = sorted((rng.uniform(3, span), who) for who in ["negotiator", "schedd", "startd", "master"] * a.kills)
    real = set(rng.sample(range(a.jobs), a.jobs // 4))
    submitted = {}   # tag -> job id
    start = time.time()
    k = 0
    failures = 0

    def do_kills():
        nonlocal k
        while k < len(kills) and time.time() - start >= kills[k][0]:
            who = kills[k][1]
            if who == "master":
                m = masters[-1]
                m.send_signal(signal.SIGKILL)
                m.wait()
                start_master()
            else:
                pid = record_pid("Quorx_" + who)
                if pid > 1:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            print("%6.1fs SIGKILL %s" % (time.time() - start, who), flush=True)
            k += 1

    for n in range(a.jobs):
        tag = "j%04d" % n
        cmd = os.path.join(d, tag + ".cmd")
        with open(cmd, "w") as f:
            f.write("#QX job_name = %s\n#QX class = small\n#QX wall_clock_limit = 0:10:00\n" % tag)
            if n in real:
                f.write("#QX requirements = (Machine == \"localhost\")\n#QX executable = %s/real.sh\n"
                        "#QX arguments = %s %d\n" % (d, tag, rng.randint(1, 4)))
            else:
                f.write("#QX requirements = (Machine != \"localhost\")\n#QX executable = /bin/true\n"
                        "#QX arguments = %d\n" % rng.randint(1, 20))
            f.write("#QX output = /dev/null\n#QX error = /dev/null\n#QX queue\n")
        for attempt in range(60):
            do_kills()
            r = subprocess.run([bins["qxsubmit"], cmd], env=env, cwd=d, capture_output=True, text=True)
            m = re.search(r'The job "([^"]+)"', r.stdout + r.stderr)
            if r.returncode == 0 and m:
                submitted[tag] = m.group(1)
                break
            failures += 1
            time.sleep(0.5)
    while k < len(kills):
        do_kills()
        time.sleep(0.2)

    def spooled():
        try:
            return [n for n in os.listdir(os.path.join(d, "spool")) if re.fullmatch(r"job\.\d+", n)]
        except OSError:
            return []

    # Drained when the queue has been empty twice in a row and the schedd's spool holds no job.
    deadline = time.time() + a.drain
    empty = 0
    left = set()
    while time.time() < deadline:
        r = subprocess.run([bins["qxq"]], env=env, cwd=d, capture_output=True, text=True)
        left = set(re.findall(r"\b(localhost\.\d+)\.\d+\b", r.stdout))
        if r.returncode == 0 and not left and not spooled():
            empty += 1
            if empty >= 2:
                break
        else:
            empty = 0
        time.sleep(3)
    elapsed = time.time() - start

    schedd_log = ""
    for name in os.listdir(d):
        if name.startswith("SCHEDDLog"):
            schedd_log += open(os.path.join(d, name), errors="replace").read()
    # A job has ended when the schedd said so, or finished its step (a kill may fall between the two lines).
    ended = set(re.findall(r"Job (\S+) has ended", schedd_log))
    ended |= set(re.findall(r"Step (\S+)\.\d+ is (?:Completed|Removed)", schedd_log))
    starts = {}      # step id -> starts
    tag_steps = {}   # tag -> step ids that ran it
    if os.path.exists(ledger):
        for line in open(ledger):
            w = line.split()
            if len(w) == 3 and w[0] == "start":
                starts[w[2]] = starts.get(w[2], 0) + 1
                tag_steps.setdefault(w[1], set()).add(w[2])
    lost = ["j%04d" % t for t in range(a.jobs) if "j%04d" % t not in submitted]
    lost += [t for t, j in submitted.items() if j not in ended and j not in left]
    lost += [t for t in submitted if int(t[1:]) in real and t not in tag_steps and submitted[t] not in left]
    # Run twice: one step started more than once. A submission whose answer a kill cut off and that the
    # driver therefore sent again is another job (counted apart as a duplicate submission).
    twice = [st for st, c in starts.items() if c > 1]
    duplicates = [t for t, ids in tag_steps.items() if len(ids) > 1]
    stranded = sorted(left)
    # The accounting history: every ended job's steps once, whatever the kills cut.
    recorded = {}
    spool = os.path.join(d, "spool")
    for name in os.listdir(spool) if os.path.isdir(spool) else []:
        if not name.startswith("history"):
            continue
        for line in open(os.path.join(spool, name), "rb"):
            head, _, rest = line.rstrip(b"\n").partition(b"\t")
            crc, _, payload = rest.partition(b"\t")
            fields = payload.split(b"\t")
            if head != b"QXH1" or len(fields) != 20 or "%08x" % zlib.crc32(payload) != crc.decode():
                continue
            step = fields[1].decode()
            recorded[step] = recorded.get(step, 0) + 1
    recorded_jobs = {st.rsplit(".", 1)[0] for st in recorded}
    unrecorded = sorted(j for j in ended if j not in recorded_jobs)
    recorded_twice = sorted(st for st, c in recorded.items() if c > 1)

    if masters and masters[-1].poll() is None:
        masters[-1].send_signal(signal.SIGTERM)
        try:
            masters[-1].wait(60)
        except subprocess.TimeoutExpired:
            masters[-1].kill()
    subprocess.run([os.path.join(src, "scripts/munged-stop"), munge_dir], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    print("seed %d: %d jobs (%d real), %d machines, %d kills, %d submit retries, %.0f s" %
          (a.seed, a.jobs, len(real), a.machines, len(kills), failures, elapsed))
    print("jobs lost: %d\njobs run twice: %d\njobs stranded: %d" % (len(set(lost)), len(twice), len(stranded)))
    print("submissions sent again after a lost answer that had got in: %d" % len(duplicates))
    print("ended jobs without a history record: %d\nsteps recorded twice: %d" % (len(unrecorded), len(recorded_twice)))
    for what, ids in (("lost", sorted(set(lost))), ("run twice", sorted(twice)), ("stranded", stranded),
                      ("submitted twice", sorted(duplicates)), ("not recorded", unrecorded),
                      ("recorded twice", recorded_twice)):
        if ids:
            print("  %s: %s%s" % (what, " ".join(ids[:10]), " ..." if len(ids) > 10 else ""))
    bad = lost or twice or stranded or unrecorded or recorded_twice
    if bad or a.keep:
        print("files kept in %s" % d)
    else:
        shutil.rmtree(d, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
