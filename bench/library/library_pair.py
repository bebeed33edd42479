#!/usr/bin/env python3
"""library_get with a large library against a plain client, in interleaved rounds.

The stand-in of the service serves an account whose library holds N terms (10,000 by default,
about 1.1 MB of JSON). Two subjects fetch that document, one request at a time:
  app     the headless program (stdio driver): one library_get line, timed from the write of the
          line until its whole answer line has been read;
  anchor  bench_library_anchor, a plain libcurl client with a new connection per request, given
          the same access token: one line in, the whole body out on one line, timed the same way.
Rounds alternate the order. Prints the median and spread of the per-round ratios, and the app's
resident memory (VmRSS) after the rounds, once settled, beside the anchor's.

The app must be a build for the local run (QM_DEV_SERVICE_ORIGIN / QM_DEV_SERVICE_CA_FILE, as
scripts/run makes): the stand-in is started on that origin's port and writes that CA file.

Usage: library_pair.py <build folder> [rounds] [terms] [--pin CORE] [--env NAME=VALUE ...]
                       [--app PROGRAM (another build of the program, same profile)]
  e.g. bench/library/library_pair.py build-bench 30 10000 --pin 6
"""
import json, os, re, select, shutil, signal, ssl, statistics, subprocess, sys, tempfile, time
import urllib.error, urllib.parse, urllib.request

ACCOUNT = "standin-subject-0001"
EMAIL, PASSWORD = "person@example.test", "correct horse battery staple"
CLIENT_ID = "quillmorne-desktop-development"


def med(v):
    return statistics.median(v) if v else float("nan")


def cpu_ms(pid):
    import glob
    total = 0
    for st in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            total += int(open(st).read().split()[0])
        except (OSError, ValueError):
            pass
    return total / 1e6


def cache_value(build, name):
    for line in open(os.path.join(build, "CMakeCache.txt")):
        if line.startswith(name + ":"):
            return line.split("=", 1)[1].strip()
    return ""


class Lines:
    """A child process spoken to in lines; answers are read whole, never parsed on the way."""

    def __init__(self, cmd, env, pin):
        if pin is not None:
            cmd = ["taskset", "-c", str(pin)] + cmd
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.buf = bytearray()

    def send(self, line):
        self.p.stdin.write(line if isinstance(line, bytes) else line.encode())
        self.p.stdin.flush()

    def read_line(self, timeout=60):
        end = time.monotonic() + timeout
        while True:
            at = self.buf.find(b"\n")
            if at >= 0:
                line = bytes(self.buf[:at])
                del self.buf[:at + 1]
                return line
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer line")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 1 << 22)
                if not chunk:
                    raise EOFError("the program ended")
                self.buf += chunk

    def answer(self, id_):
        """The answer line of call id_ (other lines, events, are skipped)."""
        key = b'{"id":%d,' % id_
        while True:
            line = self.read_line()
            if line.startswith(key):
                return line

    def cpu_ms(self):
        """CPU time of all the process's threads so far."""
        return cpu_ms(self.p.pid)

    def rss_kb(self):
        for l in open("/proc/%d/status" % self.p.pid):
            if l.startswith("VmRSS:"):
                return int(l.split()[1])
        return 0

    def stop(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class App(Lines):
    def __init__(self, program, home, pin, extra_env):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        rt = os.path.join(home, ".run")
        os.makedirs(rt, mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_RUNTIME_DIR=rt, QUILLMORNE_SHELL="headless", QUILLMORNE_LOG="info")
        env.update(extra_env)
        super().__init__([program], env, pin)
        self.nid = 0

    def line(self, kind, name, args):
        self.nid += 1
        self.send(json.dumps({kind: name, "args": args, "id": self.nid}) + "\n")
        return self.nid

    def call(self, cmd, args=None):
        self.nid += 1
        i = self.nid
        self.send(json.dumps({"window": "main", "cmd": cmd, "args": args or {}, "id": i}) + "\n")
        return json.loads(self.answer(i))

    def sim(self, op, args):
        i = self.line("sim", op, args)
        return json.loads(self.answer(i))


def seed_library(path, terms):
    words = ["Übergabe", "Größe", "Kalibrierung", "Auftragsbestätigung", "Fachbegriff", "Wartung"]
    entries = []
    for n in range(terms):
        term = "%s %s Nummer %05d aus dem Wörterbuch" % (words[n % 6], words[(n // 6) % 6], n)
        entries.append({"id": "5e1f0000-0000-4000-8000-%012x" % (n + 1), "term": term})
    doc = {"next_id": terms + 1,
           "accounts": {ACCOUNT: {"terms": entries, "snippets": [], "packs": {}, "preferences": {}}},
           "teams": {}}
    with open(path, "w") as f:
        json.dump(doc, f)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def anchor_access_token(origin, ca_file):
    """An access token of the same account for the anchor, from the browser road (PKCE): the
    stand-in answers the authorisation request of a browser without a session for its account."""
    import base64, hashlib, secrets
    ctx = ssl.create_default_context(cafile=ca_file)
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:9/callback"
    query = urllib.parse.urlencode({"client_id": CLIENT_ID, "redirect_uri": redirect, "response_type": "code",
                                    "scope": "openid profile email offline_access", "resource": origin,
                                    "state": "bench", "code_challenge": challenge,
                                    "code_challenge_method": "S256"})
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=ctx))
    try:
        opener.open(origin + "/api/auth/oauth2/authorize?" + query)
        sys.exit("the authorisation request was not redirected")
    except urllib.error.HTTPError as e:
        location = e.headers["Location"]
    code = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["code"][0]
    body = urllib.parse.urlencode({"grant_type": "authorization_code", "client_id": CLIENT_ID, "code": code,
                                   "redirect_uri": redirect, "code_verifier": verifier}).encode()
    req = urllib.request.Request(origin + "/api/auth/oauth2/token", data=body, method="POST", headers={
        "Content-Type": "application/x-www-form-urlencoded", "x-quillmorne-device-name": "quillmorne - bench"})
    with urllib.request.urlopen(req, context=ctx) as r:
        return json.loads(r.read())["access_token"]


def main():
    args = [a for a in sys.argv[1:]]
    pin, extra_env, app_program = None, {}, None
    rest = []
    while args:
        a = args.pop(0)
        if a == "--pin":
            pin = int(args.pop(0))
        elif a == "--app":
            app_program = os.path.abspath(args.pop(0))
        elif a == "--env":
            k, v = args.pop(0).split("=", 1)
            extra_env[k] = v
        else:
            rest.append(a)
    build = os.path.abspath(rest[0] if rest else "build-bench")
    rounds = int(rest[1]) if len(rest) > 1 else 30
    terms = int(rest[2]) if len(rest) > 2 else 10000

    origin = cache_value(build, "QM_DEV_SERVICE_ORIGIN")
    ca_file = cache_value(build, "QM_DEV_SERVICE_CA_FILE")
    if not re.match(r"^https://127\.0\.0\.1:\d+$", origin) or not ca_file:
        sys.exit("%s is no build for the local run (QM_DEV_SERVICE_ORIGIN)" % build)
    port = origin.rsplit(":", 1)[1]
    anchor_program = os.path.join(build, "bench", "library", "bench_library_anchor")
    standin_program = os.path.join(build, "quillmorne-standin")

    work = tempfile.mkdtemp(prefix="library-pair-")
    standin = None
    app = anchor = None
    try:
        # The program looks for its channel file two folders above itself.
        contents = os.path.join(work, "bundle", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        os.makedirs(os.path.join(contents, "Resources", "channel"))
        program = os.path.join(contents, "MacOS", "quillmorne")
        shutil.copy(app_program or os.path.join(build, "quillmorne"), program)
        with open(os.path.join(contents, "Resources", "channel", "channel.json"), "w") as f:
            f.write('{"environment": "development"}\n')

        library_file = os.path.join(work, "library.json")
        seed_library(library_file, terms)
        os.makedirs(os.path.dirname(ca_file), exist_ok=True)
        scmd = [standin_program, "--port", port, "--ca-file", ca_file, "--library-file", library_file]
        if pin is not None:
            scmd = ["taskset", "-c", str(pin)] + scmd
        standin = subprocess.Popen(scmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        served = standin.stdout.readline().decode().strip()
        if served != origin:
            sys.exit("the stand-in serves %r, not %r" % (served, origin))

        home = os.path.join(work, "home")
        os.makedirs(home, mode=0o700)
        app = App(program, home, pin, extra_env)
        signed = app.call("auth_sign_in_email", {"email": EMAIL, "password": PASSWORD})
        if not signed.get("ok"):
            sys.exit("sign-in failed: %s" % signed)
        token = anchor_access_token(origin, ca_file)
        anchor = Lines([anchor_program, origin, ca_file, token], None, pin)

        # Each: wall ms, the subject's own CPU ms, the stand-in's CPU ms, the answer line.
        def time_app():
            app.nid += 1
            i = app.nid
            c0, s0 = app.cpu_ms(), cpu_ms(standin.pid)
            t0 = time.perf_counter()
            app.send(b'{"window":"main","cmd":"library_get","args":{},"id":%d}\n' % i)
            line = app.answer(i)
            t1 = time.perf_counter()
            return (t1 - t0) * 1000, app.cpu_ms() - c0, cpu_ms(standin.pid) - s0, line

        def time_anchor():
            c0, s0 = anchor.cpu_ms(), cpu_ms(standin.pid)
            t0 = time.perf_counter()
            anchor.send(b"go\n")
            line = anchor.read_line()
            t1 = time.perf_counter()
            return (t1 - t0) * 1000, anchor.cpu_ms() - c0, cpu_ms(standin.pid) - s0, line

        # Warm-up, and the check that both answer the same document.
        a_line = time_app()[3]
        b_line = time_anchor()[3]
        a_doc = json.loads(a_line)
        if not a_doc.get("ok"):
            sys.exit("library_get failed: %s" % a_line[:300])
        if a_doc["value"] != json.loads(b_line):
            sys.exit("the app and the anchor answer different documents")
        size = len(b_line)

        rows, cpu_rows = [], []
        for r in range(rounds):
            order = (time_app, time_anchor) if r % 2 == 0 else (time_anchor, time_app)
            got = {f: f()[:3] for f in order}
            rows.append((got[time_app][0], got[time_anchor][0]))
            cpu_rows.append((got[time_app], got[time_anchor]))
        ratios = [a / b for a, b in rows]
        q = sorted(ratios)
        time.sleep(2)
        print("library_get, %d terms (%.2f MB), %d rounds%s%s, load %.1f" % (
            terms, size / 1e6, rounds, ", core %d" % pin if pin is not None else "",
            "".join(", %s=%s" % kv for kv in extra_env.items()), os.getloadavg()[0]))
        print("  app    %.1f ms (median) [%.1f-%.1f]" % (med([a for a, _ in rows]), min(a for a, _ in rows),
                                                    max(a for a, _ in rows)))
        print("  anchor %.1f ms (median) [%.1f-%.1f]  plain libcurl client, new connection per request" % (
            med([b for _, b in rows]), min(b for _, b in rows), max(b for _, b in rows)))
        print("  ratio  %.2fx median, spread %.2f-%.2f, iqr %.2f-%.2f" % (
            med(ratios), q[0], q[-1], q[len(q) // 4], q[3 * len(q) // 4]))
        app_cpu = [a[1] for a, _ in cpu_rows]
        anchor_cpu = [b[1] for _, b in cpu_rows]
        served = [a[2] for a, _ in cpu_rows] + [b[2] for _, b in cpu_rows]
        cpu_ratios = sorted((a[1] + a[2]) / (b[1] + b[2]) for a, b in cpu_rows)
        print("  CPU per request: app %.1f ms, anchor %.1f ms, stand-in %.1f ms; (client + stand-in) ratio "
              "%.2fx median, spread %.2f-%.2f" % (med(app_cpu), med(anchor_cpu), med(served), med(cpu_ratios),
                                                  cpu_ratios[0], cpu_ratios[-1]))
        print("  resident memory after the reads: app %.1f MB, anchor %.1f MB" % (
            app.rss_kb() / 1024, anchor.rss_kb() / 1024))
        # A profiler attached to the app can read its symbols meanwhile.
        time.sleep(float(os.environ.get("LIBRARY_PAIR_HOLD", "0")))
    finally:
        for s in (anchor, app):
            if s is not None:
                s.stop()
        if standin is not None:
            standin.send_signal(signal.SIGTERM)
            standin.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
