#!/usr/bin/env python3
"""Flood: a master-run cluster of one host under connection floods while an ordinary user keeps using it.

Usage: bench/flood.py BUILD_DIR [--seconds N] [--connections N] [--addresses N] [--only TEXT] [--keep]
Each row floods one daemon's TCP port (from one loopback address, then from N addresses) or a Unix-domain
socket with N connections of one kind for the given time, opening again each one the daemon closes:
  idle      connect and send nothing
  slow      one byte every 250 ms
  stalled   a whole opening with a valid credential, then nothing (the record is never ended)
Through the flood qxq runs every second and qxsubmit every five; a 1-s job is submitted in the middle.
Prints per row the worst and median latency of qxq and qxsubmit, the failures, and how long after the
flood's end the 1-s job had ended; at the end, whether every job ended and neither the negotiator nor the
schedd lists a step left; exits non-zero when a command failed or a job ended late (goal: worst
latency under 2 s, the job within 10 s of the flood's end).
"""
import argparse, os, select, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

PROTOCOL_VERSION = 212
ANY_USER_NUMBER = 147   # a job query: the record is never ended, so the number is only what the credential names


def xdr_string(b):
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def stalled_bytes(env, number):
    """The first record of a transaction but its end: credential, protocol words, number, no last fragment."""
    cred = subprocess.run(["munge", "-S", env["QUORX_MUNGE_SOCKET"], "-s", "quorix transaction %d" % number],
                          capture_output=True, env=env, check=True).stdout.strip()
    body = xdr_string(cred) + struct.pack(">7i", 0, PROTOCOL_VERSION, PROTOCOL_VERSION, -1, 0, 0, 1)
    body += struct.pack(">i", number)
    return struct.pack(">I", len(body) + 4) + body   # the last-fragment bit is clear: more is announced


class Flood(threading.Thread):
    def __init__(self, kind, count, port=None, path=None, sources=("127.0.0.1",), opening=b""):
        super().__init__(daemon=True)
        self.kind, self.count, self.port, self.path, self.sources, self.opening = kind, count, port, path, sources, opening
        self.stop = threading.Event()
        self.opened = 0
        self.socks = {}   # fd -> [socket, sent]

    def open_one(self, i):
        try:
            if self.path:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect(self.path)
            else:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((self.sources[i % len(self.sources)], 0))
                try:
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
        except OSError:
            try:
                s.close()
            except Exception:
                pass
            return
        self.socks[s.fileno()] = [s, False]
        self.opened += 1

    def run(self):
        i = 0
        last_tick = 0.0
        while not self.stop.is_set():
            while len(self.socks) < self.count and not self.stop.is_set():
                before = len(self.socks)
                self.open_one(i)
                i += 1
                if len(self.socks) == before:
                    break   # the backlog is full: the daemon is behind
            # Closed by the daemon: end of input or a reset.
            p = select.poll()
            for fd in self.socks:
                p.register(fd, select.POLLIN)
            for fd, _ in p.poll(50):
                s = self.socks.get(fd)
                if s is None:
                    continue
                try:
                    if s[0].recv(64) != b"":
                        continue
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    pass
                s[0].close()
                del self.socks[fd]
            now = time.time()
            if now - last_tick >= 0.25:
                last_tick = now
                for s in list(self.socks.values()):
                    try:
                        if self.kind == "slow":
                            s[0].send(b"\x80")
                        elif self.kind == "stalled" and not s[1]:
                            s[1] = s[0].send(self.opening) == len(self.opening)
                    except (BlockingIOError, InterruptedError, OSError):
                        pass
        for s in self.socks.values():
            s[0].close()
        self.socks.clear()


class Cluster:
    def __init__(self, build, src):
        self.build, self.src = build, src
        self.d = tempfile.mkdtemp(prefix="qx-flood-")
        os.chmod(self.d, 0o755)
        bins = {"master": "master/Quorx_master", "negotiator": "cm/Quorx_negotiator", "schedd": "schedd/Quorx_schedd",
                "startd": "startd/Quorx_startd", "qxsubmit": "commands/qxsubmit", "qxq": "commands/qxq"}
        # Copies: a rebuild during the run replaces nothing under the cluster.
        os.mkdir(os.path.join(self.d, "bin"))
        self.bins = {}
        for k, v in bins.items():
            p = os.path.join(build, v)
            if not os.access(p, os.X_OK):
                sys.exit("flood: %s was not built" % p)
            self.bins[k] = os.path.join(self.d, "bin", os.path.basename(v))
            shutil.copy2(p, self.bins[k])
        self.munge = os.path.join(self.d, "munge")
        subprocess.run([os.path.join(src, "scripts/munged-start"), self.munge], check=True, stdout=subprocess.DEVNULL)
        self.keys = ("MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                     "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT")
        self.port_holder = subprocess.Popen([os.path.join(build, "tests/support/qx_ports"), str(len(self.keys))],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = [int(p) for p in self.port_holder.stdout.readline().split()]
        if len(ports) != len(self.keys):
            sys.exit("flood: no free ports could be reserved")
        self.ports = dict(zip(self.keys, ports))
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        d = self.d
        with open(os.path.join(d, "Quorx.cfg"), "w") as f:
            f.write("QuorxUserid = %s\nQuorxConfig = cluster.cfg\n" % user)
        with open(os.path.join(d, "cluster.cfg"), "w") as f:
            f.write("COMM = %s\nLOG = %s\nSPOOL = %s/spool\nCENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = %s\n"
                    % (d, d, d, user))
            f.write("MASTER = %s\nMASTER_LOG = %s/MasterLog\nMAIL_SPOOL = %s/mail\nRESTARTS_PER_HOUR = 120\n"
                    % (self.bins["master"], d, d))
            for k in ("NEGOTIATOR", "SCHEDD", "STARTD"):
                f.write("%s = %s\n%s_LOG = %s/%sLog\n%s_DEBUG = D_ALWAYS\n" % (k, self.bins[k.lower()], k, d, k, k))
            f.write("STARTER = %s\nSTARTER_LOG = %s/StarterLog\n" % (self.bins["startd"], d))
            for k, p in self.ports.items():
                f.write("%s = %d\n" % (k, p))
            f.write("NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\nPOLLING_FREQUENCY = 5\n"
                    "POLLS_PER_UPDATE = 1\n")
            f.write("default: type = machine\n    class = small(8)\nsmall: type = class\nlocalhost: type = machine\n")
        self.env = dict(os.environ, QUORX_CONFIG=os.path.join(d, "Quorx.cfg"),
                        QUORX_MUNGE_SOCKET=os.path.join(self.munge, "munge.socket"), RES_OPTIONS="timeout:1 attempts:1")
        self.master = None
        with open(os.path.join(d, "job.sh"), "w") as f:
            f.write("#!/bin/sh\nsleep \"$1\"\ndate +%%s.%%N > %s/done.\"$2\"\n" % d)
        os.chmod(os.path.join(d, "job.sh"), 0o755)
        self.jobs = 0

    def path(self, *p):
        return os.path.join(self.d, *p)

    def start(self):
        self.master = subprocess.Popen([self.bins["master"], "-f"], env=self.env, cwd=self.d,
                                       stdout=open(self.path("out"), "a"), stderr=subprocess.STDOUT)
        end = time.time() + 60
        while time.time() < end:
            if os.path.exists(self.path("schedd.localhost")) and self.timed(["qxq"])[0]:
                return True
            time.sleep(0.5)
        return False

    def pid(self, name):
        try:
            return int(open(self.path("Quorx_%s.pid" % name)).read().split()[0])
        except (OSError, ValueError, IndexError):
            return -1

    def timed(self, argv, timeout=60):
        t = time.time()
        try:
            r = subprocess.run([self.bins[argv[0]]] + argv[1:], env=self.env, cwd=self.d, capture_output=True,
                               timeout=timeout)
            ok = r.returncode == 0
        except (subprocess.TimeoutExpired, OSError):
            ok = False
        return ok, time.time() - t

    def submit(self, seconds):
        n = self.jobs
        self.jobs += 1
        cmd = self.path("j%d.cmd" % n)
        with open(cmd, "w") as f:
            f.write("#QX job_name = j%d\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n#QX shell = /bin/sh\n"
                    "#QX executable = %s/job.sh\n#QX arguments = %s %d\n#QX output = /dev/null\n"
                    "#QX error = /dev/null\n#QX queue\n" % (n, self.d, seconds, n))
        ok, took = self.timed(["qxsubmit", cmd])
        return n, ok, took

    def stop(self):
        if self.master and self.master.poll() is None:
            self.master.send_signal(signal.SIGTERM)
            try:
                self.master.wait(60)
            except subprocess.TimeoutExpired:
                self.master.kill()
        subprocess.run([os.path.join(self.src, "scripts/munged-stop"), self.munge], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.port_holder.kill()
        self.port_holder.wait()


def run_row(c, name, flood, seconds):
    flood.start()
    time.sleep(1)
    begun = time.time()
    q, s, failures = [], [], 0
    job = None
    next_submit = begun
    while time.time() - begun < seconds:
        ok, took = c.timed(["qxq"])
        q.append(took)
        failures += 0 if ok else 1
        if job is None and time.time() - begun >= seconds / 2:
            job, ok, took = c.submit(1)
            s.append(took)
            failures += 0 if ok else 1
        elif time.time() >= next_submit:
            next_submit = time.time() + 5
            _, ok, took = c.submit(0)
            s.append(took)
            failures += 0 if ok else 1
        time.sleep(max(0.0, 1.0 - took))
    flood.stop.set()
    ended = time.time()
    flood.join(30)
    done = c.path("done.%d" % job) if job is not None else None
    after = None
    while done and time.time() - ended < 60:
        if os.path.exists(done):
            try:
                after = float(open(done).read().strip()) - ended
            except ValueError:
                after = None
            break
        time.sleep(0.1)
    q.sort()
    s.sort()
    alive = all(c.pid(n) > 0 and os.path.exists("/proc/%d" % c.pid(n)) for n in ("negotiator", "schedd", "startd"))
    after_text = "never" if after is None else "%+.1f s" % after
    print("%-44s opened %6d  qxq worst %5.2f s median %5.2f s  qxsubmit worst %5.2f s median %5.2f s  "
          "failed %d  1-s job ended %s after the flood  daemons %s"
          % (name, flood.opened, q[-1], q[len(q) // 2], s[-1] if s else 0, s[len(s) // 2] if s else 0, failures,
             after_text, "up" if alive else "DOWN"), flush=True)
    return failures == 0 and (q[-1] < 2.0) and (s[-1] < 2.0 if s else True) and after is not None and after < 10 and alive


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--addresses", type=int, default=200)
    ap.add_argument("--only", default="", help="run the rows whose name contains this text")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * a.connections + 1000
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
        except (ValueError, OSError):
            sys.exit("flood: cannot raise the descriptor limit to %d" % want)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    c = Cluster(build, src)
    if not c.start():
        print("flood: the cluster did not come up; files kept in %s" % c.d)
        c.stop()
        return 2
    many = ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(a.addresses)]
    rows = []
    targets = [("master", "MASTER_STREAM_PORT"), ("negotiator", "NEGOTIATOR_STREAM_PORT"),
               ("schedd", "SCHEDD_STREAM_PORT"), ("startd", "STARTD_STREAM_PORT")]
    for kind in ("idle", "slow", "stalled"):
        for daemon, key in targets:
            # The one address is the daemons' own: loopback connections all come from it.
            rows.append(("%s %s port, 1 address" % (kind, daemon), kind, c.ports[key], None, ["127.0.0.1"]))
            rows.append(("%s %s port, %d addresses" % (kind, daemon, a.addresses), kind, c.ports[key], None, many))
        for sock in ("schedd.localhost", "negotiator_unix_stream_socket"):
            rows.append(("%s %s socket" % (kind, sock.split("_")[0].split(".")[0]), kind, None, c.path(sock), None))
    opening = stalled_bytes(c.env, ANY_USER_NUMBER)
    print("flood: %d connections a row, %.0f s each, cluster in %s" % (a.connections, a.seconds, c.d), flush=True)
    good = True
    try:
        for name, kind, port, path, sources in rows:
            if a.only and a.only not in name:
                continue
            f = Flood(kind, a.connections, port=port, path=path, sources=sources or ["127.0.0.1"], opening=opening)
            good = run_row(c, name, f, a.seconds) and good
            time.sleep(3)   # the daemons end what is left of the flood
    finally:
        try:
            ok, took = c.timed(["qxq"])
            print("after the floods: qxq %s in %.2f s" % ("ok" if ok else "FAILED", took))
            # Every job submitted ended, and neither the negotiator (qxq) nor
            # the schedd (qxq -x asks it) lists one left: their views agree.
            end = time.time() + 60
            while time.time() < end:
                ended = sum(os.path.exists(c.path("done.%d" % n)) for n in range(c.jobs))
                left = [v for v, argv in (("negotiator", []), ("schedd", ["-x"]))
                        if "no job status to report" not in
                        subprocess.run([c.bins["qxq"]] + argv, env=c.env, cwd=c.d, capture_output=True,
                                       text=True).stdout]
                if ended == c.jobs and not left:
                    break
                time.sleep(1)
            print("jobs: %d submitted, %d ended; steps left in the view of: %s"
                  % (c.jobs, ended, " and ".join(left) if left else "neither the negotiator nor the schedd"))
            good = good and ended == c.jobs and not left
        finally:
            c.stop()
        if a.keep or not good:
            print("flood: files kept in %s" % c.d)
        else:
            shutil.rmtree(c.d, ignore_errors=True)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
