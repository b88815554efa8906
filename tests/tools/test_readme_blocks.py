#!/usr/bin/env python3
"""Every block of commands in README.md works as a user pasting it finds:
each indented block follows a marker (an HTML comment, which the rendered
page does not show) that says how it is run here, and a block without one
fails the test, so a new example is never left untried.

    <!-- readme-test: KIND [key=value]... -->

KIND is one of:
  skip REASON   not run by the suite; the reason is printed.
  synopsis      a program's usage: the options it names are the ones the
                program's --help lists, no more and no fewer.
  shell         the lines are pasted, in order, into one shell (variables
                carry over) in a scratch tree whose build/ holds the built
                programs the block names, so their default socket is the
                scratch tree's own. Every line must succeed (exit 0).
    kernel        a kernel (build/kernel) runs before the block, halted after.
    needs=root    run only as root (skipped with that reason otherwise).
    prints        a line's comment (after '#', unless it starts "terminal")
                  is what the line prints: one line, N a number, ... any words.
    background=A|B@TEXT
                  lines starting with A or B do not end by themselves: they
                  run in the background, the next line once TEXT is in their
                  output (a kernel's: once its socket is there); Ctrl-C ends
                  them after the block, and a kernel must then halt (exit 0).
  A line ending in '&' runs in the background by itself; a kernel it starts is
  halted the same way.

    test_readme_blocks.py SOURCE_DIR BUILD_DIR"""
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
WAIT = 60          # seconds for anything to be ready, or to end
MARK = re.compile(r"^<!-- readme-test: (.*) -->$")


def blocks(text):
    """(marker or None, first line number, lines) of each indented block."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        if lines[i].startswith("    ") and (i == 0 or lines[i - 1].strip() == ""):
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or
                                      (lines[i].strip() == "" and i + 1 < len(lines) and
                                       lines[i + 1].startswith("    "))):
                body.append(lines[i][4:])
                i += 1
            j = start - 1
            while j >= 0 and lines[j].strip() == "":
                j -= 1
            m = MARK.match(lines[j].strip()) if j >= 0 else None
            out.append((m.group(1) if m else None, start + 1, [b for b in body if b.strip()]))
        else:
            i += 1
    return out


def promised(expect, line):
    """A README output comment as a pattern: N a number, ... any words."""
    words = []
    for w in expect.split(" "):
        words.append("[0-9]+" if w == "N" else ".*" if w == "..." else re.escape(w))
    return re.fullmatch(" ".join(words), line) is not None


def comment_of(line):
    """The comment after the command (from a '#' after a blank), or None."""
    m = re.search(r"\s#\s*(.*)$", line)
    return m.group(1).strip() if m else None


def wait_for(pred, seconds=WAIT):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def default_signals():
    """A user's terminal takes Ctrl-C whatever the suite was started
    under: a job started in the background of a shell without job control
    ignores SIGINT and SIGQUIT, and its children inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


class Shell:
    """One bash a block's lines are pasted into, job control on (a
    background job takes Ctrl-C as at a terminal)."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.p = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
                                  start_new_session=True, preexec_fn=default_signals)
        self.n = 0
        self.pending = ""
        self.send("set -m")

    def send(self, script):
        self.p.stdin.write(script + "\n")
        self.p.stdin.flush()

    def answer(self, seconds=WAIT):
        """The next sentinel line's words. The shell's output is read from
        its descriptor, not through a buffered file: a line read ahead into
        the file's buffer is one select() no longer sees."""
        end = time.time() + seconds
        fd = self.p.stdout.fileno()
        while True:
            while "\n" in self.pending:
                line, self.pending = self.pending.split("\n", 1)
                if line.startswith("__readme "):
                    return line.split()[1:]
            left = end - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.pending += chunk.decode(errors="replace")

    def run(self, line):
        """A line in the foreground: its status, output, error, and the job
        it left in the background (its pid, or None)."""
        self.n += 1
        out, err = os.path.join(self.cwd, "out.%d" % self.n), os.path.join(self.cwd, "err.%d" % self.n)
        self.send("__bg=${!:-0}; { %s\n} >%s 2>%s; echo \"__readme $? ${!:-0} $__bg\"" % (line, out, err))
        a = self.answer()
        if a is None:
            return None, "", "did not end in %d s" % WAIT, None
        status, bg, before = int(a[0]), int(a[1]), int(a[2])
        return status, read(out), read(err), bg if bg != before else None

    def start(self, line):
        """A line in the background: its pid and the file of its output."""
        self.n += 1
        out = os.path.join(self.cwd, "out.%d" % self.n)
        # The command itself is the job (no shell between it and Ctrl-C).
        command = re.split(r"\s#", line, maxsplit=1)[0]
        self.send("%s >%s 2>&1 & echo \"__readme $!\"" % (command.rstrip(), out))
        a = self.answer()
        return (int(a[0]) if a else None), out

    def interrupt(self, pid):
        """Ctrl-C to a background job: its exit status once it ends, None
        when it does not end."""
        try:
            os.killpg(pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        self.send("wait %d; echo \"__readme $?\"" % pid)
        a = self.answer()
        if a is None:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return None
        return int(a[0])

    def alive(self, pid):
        try:
            os.killpg(pid, 0)
            return True
        except ProcessLookupError:
            return False

    def close(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=WAIT)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            pass
        # Whatever the block left running: every process of the shell's
        # session (each job is a process group of its own).
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == self.p.pid:
                    os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass
        self.p.wait()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def scratch_tree(build, lines):
    """A directory whose build/ holds the programs the lines name."""
    root = tempfile.mkdtemp(prefix="readme-")
    for rel in sorted(set(re.findall(r"\bbuild/([\w./-]+)", "\n".join(lines)))):
        src = os.path.join(build, rel)
        if not os.path.isfile(src) or not os.access(src, os.X_OK):
            continue
        dst = os.path.join(root, "build", rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        link_or_copy(src, dst)
    # The kernel boots from the root image beside it.
    if os.path.exists(os.path.join(root, "build", "kernel")) and os.path.isfile(os.path.join(build, "root.img")):
        link_or_copy(os.path.join(build, "root.img"), os.path.join(root, "build", "root.img"))
    return root


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def socket_of(line, root):
    """The bridge socket a kernel line serves."""
    m = re.search(r"--syscall-socket[ =](\S+)", line)
    return os.path.join(root, m.group(1)) if m else os.path.join(root, "build/run/syscall.sock")


def is_kernel(line):
    return re.match(r"^(\S+=\S+\s+)*build/kernel\b", line) is not None or "; build/kernel " in line


def run_shell(opts, lines, build):
    """The failures of a shell block (empty: it works as written)."""
    failures = []
    root = scratch_tree(build, lines + (["build/kernel"] if "kernel" in opts else []))
    sh = Shell(root)
    jobs = []   # (pid, line, is a kernel, output file)
    try:
        if "kernel" in opts:
            pid, out = sh.start("build/kernel")
            if pid is None or not wait_for(lambda: os.path.exists(socket_of("", root))):
                return ["the kernel the block needs did not open its socket: " + read(out)[-300:]]
            jobs.append((pid, "build/kernel", True, out))
        background = [b for b in opts.get("background", "").split("|") if b]
        for line in lines:
            bg = next((b for b in background if line.startswith(b.split("@")[0])), None)
            if bg is not None:
                pid, out = sh.start(line)
                if pid is None:
                    failures.append("%s: did not start" % line)
                    break
                jobs.append((pid, line, is_kernel(line), out))
                text = bg.split("@", 1)[1] if "@" in bg else None
                ready = (lambda: text in read(out)) if text else \
                    (lambda: os.path.exists(socket_of(line, root))) if is_kernel(line) else (lambda: True)
                if not wait_for(lambda: ready() or not sh.alive(pid)) or not sh.alive(pid):
                    failures.append("%s: not ready (%s): %s" % (line, text or "its socket", read(out)[-300:]))
                    break
                continue
            status, out, err, left = sh.run(line)
            if left is not None:
                jobs.append((left, line, is_kernel(line), None))
            if status != 0:
                failures.append("%s: exit %s: %s%s" % (line, status, out, err))
                break
            want = comment_of(line) if "prints" in opts else None
            if want and not want.startswith("terminal"):
                got = out.split("\n")
                if len(got) != 2 or got[1] != "" or not promised(want, got[0]):
                    failures.append("%s: printed %r where the README says: %s" % (line, out, want))
        for pid, line, kernel, out in reversed(jobs):
            if not sh.alive(pid):
                failures.append("%s: ended before Ctrl-C%s" % (line, ": " + read(out)[-300:] if out else ""))
                continue
            status = sh.interrupt(pid)
            if status is None:
                failures.append("%s: Ctrl-C did not end it" % line)
            elif kernel and status != 0:
                failures.append("%s: the kernel ended with %d after Ctrl-C, not halted" % (line, status))
            elif status not in (0, 128 + signal.SIGINT):
                failures.append("%s: ended with %d after Ctrl-C" % (line, status))
    finally:
        for pid, _, _, _ in jobs:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        sh.close()
        shutil.rmtree(root, ignore_errors=True)
    return failures


def run_synopsis(lines, build):
    text = " ".join(lines)
    program = text.split()[0]
    named = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", text))
    bin_path = os.path.join(build, program[len("build/"):]) if program.startswith("build/") else program
    p = subprocess.run([bin_path, "--help"], capture_output=True, text=True, timeout=WAIT)
    listed = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", p.stdout + p.stderr)) - {"--help"}
    failures = []
    if p.returncode != 0:
        failures.append("%s --help: exit %d" % (program, p.returncode))
    if named - listed:
        failures.append("%s has no %s" % (program, ", ".join(sorted(named - listed))))
    if listed - named:
        failures.append("the README's %s synopsis leaves out %s" % (program, ", ".join(sorted(listed - named))))
    return failures


def main():
    source, build = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "README.md")) as f:
        found = blocks(f.read())
    if not found:
        print("README.md has no blocks of commands")
        return 1
    failed = 0
    for marker, at, lines in found:
        where = "README.md:%d (%s)" % (at, lines[0] if lines else "")
        if marker is None:
            print("FAIL %s: no readme-test marker says how it runs" % where)
            failed += 1
            continue
        words = shlex.split(marker)
        kind, opts = words[0], {}
        for w in words[1:]:
            k, _, v = w.partition("=")
            opts[k] = v
        if kind == "skip":
            print("skip %s: %s" % (where, " ".join(words[1:])))
            continue
        if opts.get("needs") == "root" and os.geteuid() != 0:
            print("skip %s: needs root" % where)
            continue
        if kind == "synopsis":
            failures = run_synopsis(lines, build)
        elif kind == "shell":
            failures = run_shell(opts, lines, build)
        else:
            failures = ["unknown kind '%s'" % kind]
        for x in failures:
            print("FAIL %s: %s" % (where, x))
        if failures:
            failed += 1
        else:
            print("ok   %s" % where)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
