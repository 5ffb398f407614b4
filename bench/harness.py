"""The benchmark harness: qormail beside the clients users would pick instead, on one sink.

bench/run calls this with Debian's /usr/bin/python3 after it has installed what is missing and
built the product (build/native) and the bench programs (build/bench). It

  - starts its own sinks on loopback: qor_fast_sink (ours), qor_plain_sink (a second discard
    sink of its own, written apart from the first) and smtp-sink, and measures each sink's own
    ceiling with qor_smtp_blast;
  - prepares the inputs under build/bench/data (kept between runs, rebuilt when missing);
  - runs every workload with every client in turn, one warm-up round and then --runs rounds
    (A B C A B C ...), each run under /usr/bin/time -v for its peak RSS, and on the two
    discard sinks checks after every run that the sink received the expected number of
    messages, each ending in CR LF . CR LF;
  - prints one table per workload and sink (median time, rate, qormail's rate over the peer's
    computed round by round, peak RSS), the scaling figures, the limits of the machine
    (loopback TCP with iperf3, Base64 encoding), and the targets met or missed;
  - writes the same as results.md and results.json into the output folder.

Every run is bounded by --timeout seconds; every loop by its count. Processes the harness
starts are ended by their own PID (or process group, which it created) and by nothing else.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SENDER = "bench@localhost"
RECIPIENT = "sink@localhost"
MIB = 1024 * 1024


# ---------------------------------------------------------------------------------------------
# Sinks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(512)
                s.sendall(b"QUIT\r\n")
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Sink:
    """A sink process we started; stopped by its PID."""

    name = "?"
    counts = False  # answers XSTAT

    def __init__(self):
        self.proc = None
        self.port = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stats(self):
        return None


class FastSink(Sink):
    name = "qor_fast_sink"
    key = "fast"
    counts = True

    def __init__(self, binary, argv=("--host", "127.0.0.1", "--port", "0")):
        super().__init__()
        self.proc = subprocess.Popen([str(binary)] + list(argv),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            self.stop()
            raise RuntimeError(f"{self.name} did not start")
        self.port = int(line[1])

    def stats(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"XSTAT\r\n")
            reply = f.readline().decode()
            s.sendall(b"QUIT\r\n")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", reply)}


class PlainSink(FastSink):
    """The second discard sink: the same XSTAT counters, none of the first one's code."""
    name = "qor_plain_sink"
    key = "plain"

    def __init__(self, binary):
        super().__init__(binary, argv=("0",))


class PostfixSink(Sink):
    name = "smtp-sink"
    key = "postfix"

    def __init__(self, log_path):
        super().__init__()
        self.port = free_port()
        self.log = open(log_path, "wb")
        argv = ["smtp-sink"]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]
        argv += [f"127.0.0.1:{self.port}", "256"]
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(self.port):
            self.stop()
            raise RuntimeError("smtp-sink did not start")

    def stop(self):
        super().stop()
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Running one measured command


class RunFailed(Exception):
    pass


def measure(argv, stdin_path, timeout, env=None):
    """Runs argv under /usr/bin/time -v; returns (seconds, peak RSS in KiB)."""
    with tempfile.NamedTemporaryFile(prefix="qor-time-", delete=False) as tf:
        time_file = tf.name
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", time_file] + list(argv),
                                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True, env=env)
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)  # the group this call created
            proc.communicate()
            raise RunFailed(f"timed out after {timeout} s")
        seconds = time.perf_counter() - start
        text = Path(time_file).read_text(errors="replace")
    finally:
        if stdin_path:
            stdin.close()
        os.unlink(time_file)
    m = re.search(r"Exit status: (\d+)", text)
    status = int(m.group(1)) if m else proc.returncode
    if status != 0 or proc.returncode != 0:
        tail = err.decode(errors="replace").strip().splitlines()[-3:]
        raise RunFailed(f"exit status {status}: {' | '.join(tail)}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return seconds, int(m.group(1)) if m else 0


# ---------------------------------------------------------------------------------------------
# Inputs


def text_lines(count, width):
    """count lines of width printable ASCII characters (no leading dot), LF-terminated."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    doubled = alphabet * (width // len(alphabet) + 2)
    for i in range(count):
        k = i % len(alphabet)
        yield doubled[k:k + width] + "\n"


def write_text(path, count, width, crlf=False):
    if path.exists():
        return path
    tmp = path.with_suffix(".part")
    end = "\r\n" if crlf else "\n"
    with open(tmp, "w", encoding="ascii", newline="") as f:
        chunk = []
        for line in text_lines(count, width):
            chunk.append(line[:-1] + end)
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
    tmp.rename(path)
    return path


def header_block(subject, extra=()):
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000")
    lines = [f"From: {SENDER}", f"To: {RECIPIENT}", f"Subject: {subject}", f"Date: {date}",
             "Message-ID: <bench@localhost>", "MIME-Version: 1.0"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def write_message(path, subject, body_path):
    """A pre-built text message: headers, then the body file's lines with CR LF."""
    if path.exists():
        return path
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as out, open(body_path, "rb") as body:
        out.write(header_block(subject, ["Content-Type: text/plain; charset=us-ascii",
                                         "Content-Transfer-Encoding: 7bit"]))
        for line in body:
            out.write(line.rstrip(b"\r\n") + b"\r\n")
    tmp.rename(path)
    return path


def write_random(path, size):
    if path.exists() and path.stat().st_size == size:
        return path
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n
    tmp.rename(path)
    return path


def write_mime_message(path, body_path, attach_path):
    """The pre-built message of W2: a text part and the file as a base64 part, 76-column lines."""
    if path.exists():
        return path
    import base64
    boundary = "=_bench_boundary_0123456789"
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as out, open(attach_path, "rb") as data:
        out.write(header_block("bench attachment",
                               [f'Content-Type: multipart/mixed; boundary="{boundary}"']))
        out.write(f"--{boundary}\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                  "Content-Transfer-Encoding: 7bit\r\n\r\n".encode())
        out.write(Path(body_path).read_bytes().replace(b"\n", b"\r\n"))
        out.write(f"--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  'Content-Disposition: attachment; filename="attachment.bin"\r\n\r\n'.encode())
        while True:
            block = data.read(57 * 16384)
            if not block:
                break
            encoded = base64.b64encode(block)
            out.write(b"".join(encoded[i:i + 76] + b"\r\n" for i in range(0, len(encoded), 76)))
        out.write(f"--{boundary}--\r\n".encode())
    tmp.rename(path)
    return path


class Inputs:
    def __init__(self, folder):
        self.dir = folder
        folder.mkdir(parents=True, exist_ok=True)
        # 1 KB body: 16 lines of 63 characters and LF.
        self.w1_body = write_text(folder / "w1_body.txt", 16, 63)
        self.w1_body_crlf = write_text(folder / "w1_body_crlf.txt", 16, 63, crlf=True)
        self.w1_message = write_message(folder / "w1_message.eml", "bench message",
                                        self.w1_body)
        self.short_body = folder / "short_body.txt"
        if not self.short_body.exists():
            self.short_body.write_text("The file is attached.\n")
        self.short_body_crlf = folder / "short_body_crlf.txt"
        if not self.short_body_crlf.exists():
            self.short_body_crlf.write_bytes(b"The file is attached.\r\n")

    def w2(self, mib):
        attach = write_random(self.dir / f"w2_{mib}mib.bin", mib * MIB)
        message = write_mime_message(self.dir / f"w2_{mib}mib.eml", self.short_body, attach)
        return attach, message

    def w3(self, lines):
        body = write_text(self.dir / f"w3_{lines}.txt", lines, 80)
        body_crlf = write_text(self.dir / f"w3_{lines}_crlf.txt", lines, 80, crlf=True)
        message = write_message(self.dir / f"w3_{lines}.eml", "bench long body", body)
        return body, body_crlf, message


# ---------------------------------------------------------------------------------------------
# Clients: each gives (argv, stdin file) for one run of a workload, or None when it is missing.


class Tools:
    def __init__(self, args):
        self.qormail = ROOT / "build/native/bin/qormail"
        self.module = ROOT / "build/native/lib/libqorvmail.so"
        self.bench_bin = ROOT / "build/bench/bin"
        self.host_loop = self.bench_bin / "qor_host_loop"
        self.spawn_loop = self.bench_bin / "qor_spawn_loop"
        self.python = "/usr/bin/python3"
        self.py_client = ROOT / "bench/clients/py_smtplib.py"
        self.timeout = args.timeout

    @staticmethod
    def have(program):
        return shutil.which(program) is not None

    def qormail_ready(self):
        return self.qormail.exists() and os.access(self.qormail, os.X_OK)

    def qormail_argv(self, port, subject, attach=None):
        argv = [str(self.qormail), "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=127.0.0.1",
                "-o", f"EMAILPORT={port}", RECIPIENT, f"subject='{subject}'"]
        if attach:
            argv.append(f"attach='{attach}'")
        return argv

    def curl_upload(self, port, message):
        return ["curl", "-sS", f"smtp://127.0.0.1:{port}", "--mail-from", SENDER,
                "--mail-rcpt", RECIPIENT, "-T", str(message)]

    def curl_mime(self, port, subject, body, attach=None):
        argv = ["curl", "-sS", f"smtp://127.0.0.1:{port}", "--mail-from", SENDER,
                "--mail-rcpt", RECIPIENT, "-H", f"Subject: {subject}", "-H", f"From: {SENDER}",
                "-H", f"To: {RECIPIENT}", "-F", f"=<{body};type=text/plain"]
        if attach:
            argv += ["-F", f"attachment=@{attach};type=application/octet-stream;encoder=base64"]
        return argv

    def msmtp(self, port):
        return ["msmtp", "-C", "/dev/null", "--host=127.0.0.1", f"--port={port}",
                f"--from={SENDER}", "--auth=off", "--tls=off", RECIPIENT]

    def snail(self, port, subject, attach=None):
        argv = ["s-nail", "-:/", "-S", "v15-compat", "-S", "smtp-auth=none", "-S", "nosave",
                "-S", f"mta=smtp://127.0.0.1:{port}", "-S", f"from={SENDER}", "-S", "sendwait",
                "-s", subject]
        if attach:
            argv += ["-a", str(attach)]
        return argv + [RECIPIENT]

    def per_process(self, count, stdin_path, argv):
        return [str(self.spawn_loop), str(count), str(stdin_path), str(self.timeout), "--"] + argv


class Client:
    def __init__(self, name, make, needs=(), is_qormail=False, builds_mime=False, note="",
                 slow=False):
        self.name = name
        self.slow = slow            # left out on the second sink (W1: 40 ms a message)
        self.make = make            # port -> (argv, stdin path)
        self.needs = needs          # programs or paths that must exist
        self.is_qormail = is_qormail
        self.builds_mime = builds_mime
        self.note = note

    def missing(self):
        for need in self.needs:
            if isinstance(need, Path):
                if not need.exists():
                    return f"{need.relative_to(ROOT) if ROOT in need.parents else need} not built"
            elif shutil.which(need) is None:
                return f"{need} not installed"
        return None


class Workload:
    def __init__(self, key, title, unit, amount, messages, clients, payload_bytes=None):
        self.key = key
        self.title = title
        self.unit = unit             # "msg/s" or "MiB/s"
        self.amount = amount         # messages (msg/s) or MiB of payload (MiB/s) per run
        self.messages = messages     # messages the sink must count per run
        self.clients = clients
        self.payload_bytes = payload_bytes


def w1_workload(tools, inputs, count):
    t = tools
    body, message = inputs.w1_body, inputs.w1_message
    clients = [
        Client("qormail (host kit loop)",
               lambda p: ([str(t.host_loop), "--port", str(p), "--count", str(count),
                           "--body", str(body), "--module", str(t.module)], None),
               needs=(t.host_loop,), is_qormail=True),
        Client("qormail (process per message)",
               lambda p: (t.per_process(count, body, t.qormail_argv(p, "bench message")), None),
               needs=(t.qormail, t.spawn_loop), is_qormail=True),
        Client("smtp-source",
               lambda p: (["smtp-source", "-m", str(count), "-s", "1", "-l", "1024",
                           "-f", SENDER, "-t", RECIPIENT, f"127.0.0.1:{p}"], None),
               needs=("smtp-source",)),
        Client("python smtplib+email (loop)",
               lambda p: ([t.python, str(t.py_client), "loop", str(p), str(count), str(body)],
                          None),
               needs=(t.python,)),
        Client("curl -T (process per message)",
               lambda p: (t.per_process(count, "/dev/null", t.curl_upload(p, message)), None),
               needs=("curl", t.spawn_loop)),
        Client("msmtp (process per message)",
               lambda p: (t.per_process(count, message, t.msmtp(p)), None),
               needs=("msmtp", t.spawn_loop), slow=True),
        Client("s-nail (process per message)",
               lambda p: (t.per_process(count, body, t.snail(p, "bench message")), None),
               needs=("s-nail", t.spawn_loop), slow=True),
    ]
    return Workload("W1", f"W1: {count} messages of 1 KB, one session each", "msg/s", count,
                    count, clients)


def w2_workload(tools, inputs, mib, peers=True):
    t = tools
    attach, message = inputs.w2(mib)
    body, body_crlf = inputs.short_body, inputs.short_body_crlf
    clients = [
        Client("qormail", lambda p: (t.qormail_argv(p, "bench attachment", attach), body),
               needs=(t.qormail,), is_qormail=True),
        Client("curl -T (pre-built message)", lambda p: (t.curl_upload(p, message), None),
               needs=("curl",)),
    ]
    if peers:
        clients += [
            Client("python smtplib+email",
                   lambda p: ([t.python, str(t.py_client), "mime", str(p), str(body),
                               str(attach)], None), needs=(t.python,), builds_mime=True),
            Client("curl -F encoder=base64",
                   lambda p: (t.curl_mime(p, "bench attachment", body_crlf, attach), None),
                   needs=("curl",), builds_mime=True),
            Client("s-nail -a", lambda p: (t.snail(p, "bench attachment", attach), body),
                   needs=("s-nail",), builds_mime=True),
            Client("msmtp (pre-built message)", lambda p: (t.msmtp(p), message),
                   needs=("msmtp",)),
        ]
    return Workload("W2", f"W2: one message, {mib} MiB random attachment (base64)", "MiB/s",
                    mib, 1, clients, payload_bytes=mib * MIB)


def w3_workload(tools, inputs, lines, peers=True):
    t = tools
    body, body_crlf, message = inputs.w3(lines)
    size = body.stat().st_size
    clients = [
        Client("qormail", lambda p: (t.qormail_argv(p, "bench long body"), body),
               needs=(t.qormail,), is_qormail=True),
        Client("curl -T (pre-built message)", lambda p: (t.curl_upload(p, message), None),
               needs=("curl",)),
    ]
    if peers:
        clients += [
            Client("python smtplib+email",
                   lambda p: ([t.python, str(t.py_client), "text", str(p), str(body)], None),
                   needs=(t.python,), builds_mime=True,
                   note="email picks quoted-printable for 80-column lines"),
            Client("curl -F text part",
                   lambda p: (t.curl_mime(p, "bench long body", body_crlf), None),
                   needs=("curl",), builds_mime=True),
            Client("s-nail", lambda p: (t.snail(p, "bench long body"), body),
                   needs=("s-nail",), builds_mime=True),
            Client("msmtp (pre-built message)", lambda p: (t.msmtp(p), message),
                   needs=("msmtp",)),
        ]
    return Workload("W3", f"W3: one message, body of {lines:,} lines of 80 characters",
                    "MiB/s", size / MIB, 1, clients, payload_bytes=size)


# ---------------------------------------------------------------------------------------------
# Running a workload: a warm-up round, then rounds of every client in turn.


def select(workload, names):
    """Keeps the clients whose names begin with one of the comma-separated words."""
    words = [w.strip() for w in names.split(",") if w.strip()]
    if words:
        workload.clients = [c for c in workload.clients
                            if any(c.name.startswith(w) for w in words)]


def run_workload(workload, sink, runs, log):
    results = {c.name: {"client": c, "times": [], "rss": [], "bytes": [], "bare_lf": 0,
                        "error": c.missing(), "status": None} for c in workload.clients}
    for r in results.values():
        if r["error"]:
            r["status"] = "missing"
    for round_no in range(runs + 1):
        for client in workload.clients:
            r = results[client.name]
            if r["status"]:
                continue
            argv, stdin_path = client.make(sink.port)
            before = sink.stats() if sink.counts else None
            try:
                seconds, rss = measure(argv, stdin_path, log.timeout)
                if before is not None:
                    after = sink.stats()
                    got = after["messages"] - before["messages"]
                    if got != workload.messages or after["aborted"] != before["aborted"]:
                        raise RunFailed(f"sink counted {got} of {workload.messages} messages, "
                                        f"{after['aborted'] - before['aborted']} aborted")
                    r["bare_lf"] += after["bare_lf"] - before["bare_lf"]
                    r["bytes"].append((after["bytes"] - before["bytes"]) / workload.messages)
            except RunFailed as e:
                r["status"] = "failed"
                r["error"] = str(e)
                log.say(f"    {client.name}: FAILED ({e})")
                continue
            if round_no > 0:  # round 0 is the warm-up
                r["times"].append(seconds)
                r["rss"].append(rss)
            log.say(f"    round {round_no}{' (warm-up)' if round_no == 0 else ''} "
                    f"{client.name}: {seconds:.3f} s, {rss / 1024:.1f} MiB")
    return results


def summarize(workload, results):
    """Rows of the table: medians, rates and qormail's rate over the peer's, round by round."""
    qormails = [c.name for c in workload.clients if c.is_qormail]
    rows = []
    for client in workload.clients:
        r = results[client.name]
        row = {"client": client.name, "status": r["status"] or "ok", "error": r["error"],
               "builds_mime": client.builds_mime, "is_qormail": client.is_qormail,
               "note": client.note}
        if r["times"]:
            med = statistics.median(r["times"])
            row.update(seconds=med, rate=workload.amount / med,
                       rss_mib=statistics.median(r["rss"]) / 1024,
                       rss_max_mib=max(r["rss"]) / 1024,
                       wire_bytes=statistics.median(r["bytes"]) if r["bytes"] else None,
                       bare_lf=r["bare_lf"], runs=len(r["times"]))
        ratios = {}
        for q in qormails:
            qt = results[q]["times"]
            if qt and r["times"] and q != client.name:
                pairs = [peer / ours for ours, peer in zip(qt, r["times"])]
                ratios[q] = statistics.median(pairs)
        row["ratios"] = ratios
        rows.append(row)
    return {"key": workload.key, "title": workload.title, "unit": workload.unit,
            "qormails": qormails, "rows": rows, "payload_bytes": workload.payload_bytes}


def format_table(summary, sink_name):
    qormails = summary["qormails"]
    heads = ["client", "median s", summary["unit"], "peak RSS MiB"]
    heads += [("qormail × " + ("loop" if "loop" in q else "process")) if len(qormails) > 1
              else "qormail ×" for q in qormails]
    heads += ["wire bytes/msg", "notes"]
    lines = [f"### {summary['title']} — sink {sink_name}", "",
             "| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for row in summary["rows"]:
        if "seconds" in row:
            cells = [row["client"], f"{row['seconds']:.3f}", f"{row['rate']:.1f}",
                     f"{row['rss_max_mib']:.1f}"]
        else:
            cells = [row["client"], row["status"], "", ""]
        for q in qormails:
            v = row["ratios"].get(q)
            cells.append("—" if q == row["client"] else (f"{v:.2f}" if v is not None else ""))
        notes = []
        if row.get("wire_bytes"):
            cells.append(f"{row['wire_bytes']:,.0f}")
        else:
            cells.append("")
        if row.get("bare_lf"):
            notes.append(f"{row['bare_lf']} lines ended in a bare LF")
        if row["status"] != "ok":
            notes.append(row["error"] or row["status"])
        if row.get("builds_mime"):
            notes.append("builds the MIME itself")
        if row.get("note"):
            notes.append(row["note"])
        cells.append("; ".join(notes))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("`qormail ×`: the peer's time over qormail's in the same round, median over "
                 "the rounds (above 1: qormail is faster).")
    lines.append("")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Limits of the machine and ceilings of the sinks


def sink_ceiling(tools, sink, sessions, size_mib, log):
    blast = tools.bench_bin / "qor_smtp_blast"
    out = {}
    for label, argv in (("sessions", ["--sessions", str(sessions), "--size", "1024"]),
                        ("bulk", ["--sessions", "3", "--size", str(size_mib * MIB)])):
        proc = subprocess.run([str(blast), "--port", str(sink.port), "--seconds", "60"] + argv,
                              capture_output=True, text=True, timeout=log.timeout)
        if proc.returncode != 0:
            out[label] = None
            log.say(f"    ceiling {label} of {sink.name}: failed: {proc.stderr.strip()}")
            continue
        out[label] = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", proc.stdout)}
    return out


def iperf_limit(log):
    """Loopback TCP throughput with iperf3 (a server of our own, one client, 3 s), MiB/s."""
    if not Tools.have("iperf3"):
        return None
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "--forceflush", "-B", "127.0.0.1",
                               "-p", str(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        server.stdout.readline()  # "Server listening on PORT" once it listens
        proc = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "3", "-J"],
                              capture_output=True, text=True, timeout=30)
        data = json.loads(proc.stdout)
        return data["end"]["sum_received"]["bits_per_second"] / 8 / MIB
    except (ValueError, KeyError, subprocess.TimeoutExpired) as e:
        log.say(f"    iperf3 failed: {e}")
        return None
    finally:
        if server.poll() is None:
            server.terminate()
        server.wait()


def base64_limit(mib, runs, log):
    """The encoder alone: bench/base64/run.sh (ours, in memory and streaming, beside coreutils
    base64 -w0, alternating runs, ratio of the pairs) on a random file of mib MiB."""
    script = ROOT / "bench/base64/run.sh"
    if not script.exists():
        return {"missing": "bench/base64/run.sh is not there"}
    env = dict(os.environ, SIZE_MIB=str(mib))
    proc = subprocess.run(["/bin/sh", str(script), str(ROOT / "build/native"), str(runs)],
                          capture_output=True, text=True, env=env, timeout=log.timeout)
    log.say(proc.stdout + proc.stderr)
    if proc.returncode != 0:
        return {"missing": f"bench/base64/run.sh failed: {proc.stderr.strip()[-200:]}"}
    out = {"lines": [l for l in proc.stdout.splitlines() if l.strip()]}
    m = re.search(r"ratio .*: ([\d.]+)", proc.stdout)
    if m:
        out["ratio"] = float(m.group(1))
    return out


# ---------------------------------------------------------------------------------------------
# Targets


def find_row(summary, name):
    for row in summary["rows"]:
        if row["client"] == name:
            return row
    return None


def scaling_targets(scaling):
    """W2's peak RSS at every size, and W3's time per MiB at the largest size over the smallest
    (linear: at most 1.25)."""
    out = []
    w2 = [(e["size"], find_row(e["summary"], "qormail")) for e in scaling if e["workload"] == "W2"]
    w2 = [(size, row) for size, row in w2 if row and "rss_max_mib" in row]
    if w2:
        worst = max(row["rss_max_mib"] for _, row in w2)
        out.append((f"W2: qormail peak RSS < 32 MiB at {', '.join(size for size, _ in w2)}",
                    worst, worst < 32))
    w3 = [(e, find_row(e["summary"], "qormail")) for e in scaling if e["workload"] == "W3"]
    w3 = [(e, row) for e, row in w3 if row and "seconds" in row]
    if len(w3) >= 2:
        per_mib = [row["seconds"] / (e["summary"]["payload_bytes"] / MIB) for e, row in w3]
        v = per_mib[-1] / per_mib[0]
        out.append((f"W3: time linear, {w3[-1][0]['size']} per MiB ≤ 1.25 × {w3[0][0]['size']}",
                    v, v <= 1.25))
    return out


def targets(summaries, base64_result):
    """Each target as (text, figure, met or None when it cannot be judged)."""
    out = []

    def ratio(s, peer, ours):
        row = find_row(s, peer)
        return row["ratios"].get(ours) if row else None

    for s in summaries:
        if s["key"] == "W1":
            v = ratio(s, "smtp-source", "qormail (host kit loop)")
            out.append(("W1: host kit loop ≥ smtp-source's rate", v, None if v is None else v >= 1))
            v = ratio(s, "curl -T (process per message)", "qormail (process per message)")
            out.append(("W1: qormail per process ≥ 3 × curl's rate", v,
                        None if v is None else v >= 3))
        elif s["key"] == "W2":
            builders = [r for r in s["rows"] if r.get("builds_mime") and "rate" in r]
            q = find_row(s, "qormail")
            if builders and q and "rate" in q:
                fastest = max(builders, key=lambda r: r["rate"])
                v = fastest["ratios"].get("qormail")
                out.append((f"W2: ≥ 2 × the fastest MIME-building peer ({fastest['client']})", v,
                            None if v is None else v >= 2))
            else:
                out.append(("W2: ≥ 2 × the fastest MIME-building peer", None, None))
            v = ratio(s, "curl -T (pre-built message)", "qormail")
            out.append(("W2: ≥ 1.5 × curl uploading the pre-built message", v,
                        None if v is None else v >= 1.5))
            rss = q.get("rss_max_mib") if q else None
            out.append(("W2: qormail peak RSS < 32 MiB", rss, None if rss is None else rss < 32))
        elif s["key"] == "W3":
            v = ratio(s, "curl -T (pre-built message)", "qormail")
            out.append(("W3: ≥ 1.2 × curl uploading the pre-built message", v,
                        None if v is None else v >= 1.2))
            q = find_row(s, "qormail")
            rss = q.get("rss_max_mib") if q else None
            limit = 1.6 * s["payload_bytes"] / MIB
            out.append((f"W3: qormail peak RSS ≤ 1.6 × body ({limit:.0f} MiB)", rss,
                        None if rss is None else rss <= limit))
    if base64_result is not None:
        v = base64_result.get("ratio")
        out.append(("Base64: encode_base64 ≥ coreutils base64 -w0", v,
                    None if v is None else v >= 1))
    return out


# ---------------------------------------------------------------------------------------------


class Log:
    def __init__(self, path, timeout, verbose):
        self.file = open(path, "w")
        self.timeout = timeout
        self.verbose = verbose

    def say(self, text, always=False):
        self.file.write(text + "\n")
        self.file.flush()
        if always or self.verbose:
            print(text, flush=True)


def versions():
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (p.stdout or p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "not installed"

    def deb(pkg):
        p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                           text=True)
        return p.stdout.strip() or "not installed"

    git = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %cs"],
                         capture_output=True, text=True).stdout.strip()
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 1024 ** 3
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": f"{cpu}, {os.cpu_count()} CPUs, {mem:.0f} GiB RAM",
        "system": f"{platform.system()} {platform.release()}, Debian "
                  f"{Path('/etc/debian_version').read_text().strip() if Path('/etc/debian_version').exists() else '?'}",
        "qormail": f"commit {git}",
        "compiler": first_line(["g++", "--version"]),
        "postfix (smtp-sink, smtp-source)": deb("postfix"),
        "curl": first_line(["curl", "--version"]).split(" (")[0],
        "msmtp": deb("msmtp"),
        "s-nail": deb("s-nail"),
        "python": first_line(["/usr/bin/python3", "--version"]),
        "coreutils": deb("coreutils"),
        "iperf3": deb("iperf3"),
        "load average at the start": " ".join(f"{x:.1f}" for x in os.getloadavg()),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="small sizes (W1 200, W2 8 MiB, W3 100k lines, scaling 4/8/16 MiB and "
                         "50k/100k/200k lines): a few minutes")
    ap.add_argument("--runs", type=int, default=5, help="measured rounds after the warm-up (≥ 5)")
    ap.add_argument("--w1-count", type=int, default=2000)
    ap.add_argument("--w2-mib", type=int, default=64)
    ap.add_argument("--w3-lines", type=int, default=1000000)
    ap.add_argument("--w2-scale", default="16,64,256", help="MiB sizes of the W2 scaling")
    ap.add_argument("--w3-scale", default="250000,1000000,4000000",
                    help="line counts of the W3 scaling")
    ap.add_argument("--sinks", default="fast,plain",
                    help="sinks the workloads run on, comma-separated: fast, plain, postfix (the "
                         "ceilings are measured on all three; the targets are judged on each "
                         "discard sink, fast and plain; W1 leaves msmtp and s-nail out on any "
                         "sink but the first)")
    ap.add_argument("--only", default="ceiling,w1,w2,w3,scale,limits",
                    help="parts to run, comma-separated")
    ap.add_argument("--clients", default="",
                    help="only the clients whose names begin with one of these comma-separated "
                         "words (qormail, smtp-source, python, curl, msmtp, s-nail)")
    ap.add_argument("--timeout", type=int, default=900, help="seconds allowed for one run")
    ap.add_argument("--out", default=str(ROOT / "build/bench/results"))
    ap.add_argument("-v", "--verbose", action="store_true", help="show every run")
    if "--quick" in sys.argv[1:]:
        # Smaller defaults; sizes given on the command line still win.
        ap.set_defaults(w1_count=200, w2_mib=8, w3_lines=100000, w2_scale="4,8,16",
                        w3_scale="50000,100000,200000")
    args = ap.parse_args()
    if args.runs < 5:
        ap.error("--runs must be at least 5")
    parts = set(args.only.split(","))
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    log = Log(out_dir / "runs.log", args.timeout, args.verbose)
    tools = Tools(args)
    inputs = Inputs(ROOT / "build/bench/data")
    info = versions()
    report = {"versions": info, "options": vars(args), "tables": [], "ceilings": {},
              "scaling": [], "limits": {}}
    md = ["## Benchmark run", ""] + [f"- {k}: {v}" for k, v in info.items()] + [""]
    md.append(f"- options: runs {args.runs} after one warm-up; W1 {args.w1_count} messages; "
              f"W2 {args.w2_mib} MiB; W3 {args.w3_lines:,} lines")
    md.append("")
    if not tools.qormail_ready():
        md += ["**qormail is not built yet: its rows are marked missing.**", ""]

    wanted = args.sinks.split(",")
    for which in wanted:
        if which not in ("fast", "plain", "postfix"):
            ap.error(f"unknown sink {which}")
    all_sinks = []
    try:
        all_sinks.append(FastSink(tools.bench_bin / "qor_fast_sink"))
        all_sinks.append(PlainSink(tools.bench_bin / "qor_plain_sink"))
        if Tools.have("smtp-sink"):
            all_sinks.append(PostfixSink(out_dir / "smtp-sink.log"))
        else:
            log.say("smtp-sink is not installed: skipped", always=True)
        sinks = sorted((s for s in all_sinks if s.key in wanted),
                       key=lambda s: wanted.index(s.key))

        if "ceiling" in parts:
            md += ["### Ceilings of the sinks (qor_smtp_blast: sequential sessions of 1 KB; "
                   f"one session of {max(int(x) for x in args.w2_scale.split(','))} MiB)", "",
                   "| sink | sessions/s | bulk MiB/s |", "|---|---|---|"]
            for sink in all_sinks:
                log.say(f"== ceiling of {sink.name}", always=True)
                c = sink_ceiling(tools, sink, max(args.w1_count, 2000),
                                 max(int(x) for x in args.w2_scale.split(",")), log)
                report["ceilings"][sink.name] = c
                s = c.get("sessions") or {}
                b = c.get("bulk") or {}
                md.append(f"| {sink.name} | {s.get('sessions_per_s', 0):.0f} | "
                          f"{b.get('mib_per_s', 0):.0f} |")
            md.append("")

        judged = {}  # sink name -> summaries of the workloads on that discard sink
        for key in ("w1", "w2", "w3"):
            if key not in parts:
                continue
            for sink_no, sink in enumerate(sinks):
                if key == "w1":
                    w = w1_workload(tools, inputs, args.w1_count)
                elif key == "w2":
                    w = w2_workload(tools, inputs, args.w2_mib)
                else:
                    w = w3_workload(tools, inputs, args.w3_lines)
                select(w, args.clients)
                if sink_no > 0 and key == "w1":
                    w.clients = [c for c in w.clients if not c.slow]
                log.say(f"== {w.title} on {sink.name}", always=True)
                s = summarize(w, run_workload(w, sink, args.runs, log))
                s["sink"] = sink.name
                report["tables"].append(s)
                md.append(format_table(s, sink.name))
                print(format_table(s, sink.name), flush=True)
                if sink.counts:
                    judged.setdefault(sink.name, []).append(s)

        if "scale" in parts and sinks and sinks[0].counts:
            sink = sinks[0]
            md += [f"### Scaling ({sink.name})", "",
                   "| workload | size | client | median s | MiB/s | s per MiB | peak RSS MiB |",
                   "|---|---|---|---|---|---|---|"]
            sizes = [("W2", int(x)) for x in args.w2_scale.split(",")] + \
                    [("W3", int(x)) for x in args.w3_scale.split(",")]
            for key, size in sizes:
                w = (w2_workload(tools, inputs, size, peers=False) if key == "W2"
                     else w3_workload(tools, inputs, size, peers=False))
                select(w, args.clients)
                log.say(f"== scaling: {w.title}", always=True)
                s = summarize(w, run_workload(w, sink, args.runs, log))
                label = f"{size} MiB" if key == "W2" else f"{size:,} lines"
                report["scaling"].append({"workload": key, "size": label, "summary": s})
                for row in s["rows"]:
                    if "seconds" in row:
                        md.append(f"| {key} | {label} | {row['client']} | {row['seconds']:.3f} | "
                                  f"{row['rate']:.1f} | {row['seconds'] / w.amount * 1000:.2f} ms |"
                                  f" {row['rss_max_mib']:.1f} |")
                    else:
                        md.append(f"| {key} | {label} | {row['client']} | {row['status']} | | | |")
            md.append("")
    finally:
        for sink in all_sinks:
            sink.stop()

    b64 = None
    if "limits" in parts:
        log.say("== limits of the machine", always=True)
        tcp = iperf_limit(log)
        b64 = base64_limit(args.w2_mib, args.runs, log)
        report["limits"] = {"loopback_tcp_mib_s": tcp, "base64": b64}
        md += ["### Limits of the machine", "",
               f"- loopback TCP (iperf3, 3 s): {tcp:,.0f} MiB/s" if tcp else
               "- loopback TCP: iperf3 not available"]
        if "lines" in b64:
            md += [f"- Base64 encoder alone (bench/base64/run.sh, {args.w2_mib} MiB, "
                   f"{args.runs} runs):", "", "```"] + b64["lines"] + ["```"]
        if "missing" in b64:
            md.append(f"- Base64 encoder alone: {b64['missing']}")
        md.append("")

    targets_at = len(md)
    if "w1" in parts or "w2" in parts or "w3" in parts or "scale" in parts:
        md += ["### Targets (each discard sink, pair by pair in one run)", "",
               "| target | sink | figure | result |", "|---|---|---|---|"]
        rows = [(text, name, figure, met) for name, summaries in judged.items()
                for text, figure, met in targets(summaries, None)]
        if report["scaling"]:
            rows += [(text, sinks[0].name, figure, met)
                     for text, figure, met in scaling_targets(report["scaling"])]
        rows += [(text, "—", figure, met) for text, figure, met in targets([], b64)]
        rows.sort(key=lambda r: r[0].split(":")[0])  # W1, W2, W3, Base64 together
        for text, name, figure, met in rows:
            fig = "" if figure is None else f"{figure:.2f}"
            res = "not measured" if met is None else ("met" if met else "**missed**")
            md.append(f"| {text} | {name} | {fig} | {res} |")
        md.append("")

    md.append(f"- load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    md.append("")
    (out_dir / "results.md").write_text("\n".join(md))
    (out_dir / "results.json").write_text(json.dumps(report, indent=1, default=str))
    print("\n".join(md[targets_at:]), flush=True)
    print(f"results: {out_dir / 'results.md'} (every run: {out_dir / 'runs.log'})")


if __name__ == "__main__":
    main()
