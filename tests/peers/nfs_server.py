#!/usr/bin/env python3
"""A small NFS version 3 server with MOUNT version 3 and a port mapper
(RFC 1813, RFC 1833, RFC 5531), serving one directory over UDP and TCP.

  nfs_server.py serve ADDR DIR SECONDS [squash] [noplus]   serves DIR on
      ADDR (port mapper 111, NFS 2049, MOUNT 20048) for at most SECONDS
      ("squash": ACCESS answers for the super-user as for nobody, 65534;
      "noplus": READDIRPLUS is refused as not supported; "counts=FILE":
      after every NFS call FILE holds "PROC COUNT" lines, the calls of each
      procedure so far); prints "ready PID ROOTFH-HEX" once listening.
      "verf": directory cookies carry the directory's modification time as
      their verifier, and a cookie with another one is answered BAD_COOKIE
      (each such answer counted as procedure 1016/1017 in the counts file);
      "dirjunk=KIND" answers READDIR and READDIRPLUS with a broken entry:
      "empty" (a name of length 0), "long" (256 bytes), "stall" (no
      entries, not the end) or "short" (the reply cut inside an entry).
      SIGUSR1 makes it drop every call (a server gone quiet) until SIGUSR2.
      SIGHUP is a reboot: data written unstably and not yet committed is
      lost (zeroed in the file) and the write verifier changes.
  nfs_server.py mnt ADDR PATH            asks the port mapper for MOUNT and
      MOUNT for PATH; prints the handle in hex, or "error N".
"""
import os
import select
import signal
import socket
import stat
import struct
import sys
import time

NFS_PROG, MOUNT_PROG, PMAP_PROG = 100003, 100005, 100000
NFS_PORT, MOUNT_PORT = 2049, 20048

OK, PERM, NOENT, IO, ACCES, EXIST, NOTDIR, ISDIR, INVAL, FBIG, NOSPC, ROFS = 0, 1, 2, 5, 13, 17, 20, 21, 22, 27, 28, 30
NAMETOOLONG, NOTEMPTY, STALE, BADHANDLE, BAD_COOKIE, NOTSUPP, SERVERFAULT = 63, 66, 70, 10001, 10003, 10004, 10006


class Packer:
    def __init__(self):
        self.b = bytearray()

    def u32(self, v):
        self.b += struct.pack(">I", v & 0xffffffff)

    def u64(self, v):
        self.b += struct.pack(">Q", v & 0xffffffffffffffff)

    def opaque(self, data):
        self.u32(len(data))
        self.b += data + b"\0" * ((4 - len(data) % 4) % 4)


class Short(Exception):
    pass


class Unpacker:
    def __init__(self, b, pos=0):
        self.b, self.p = b, pos

    def u32(self):
        if self.p + 4 > len(self.b):
            raise Short()
        v = struct.unpack_from(">I", self.b, self.p)[0]
        self.p += 4
        return v

    def u64(self):
        return (self.u32() << 32) | self.u32()

    def opaque(self, maxlen=1 << 20):
        n = self.u32()
        if n > maxlen or self.p + n > len(self.b):
            raise Short()
        d = bytes(self.b[self.p:self.p + n])
        self.p += (n + 3) & ~3
        return d


def errno_to_nfs(e):
    import errno as E
    return {E.EPERM: PERM, E.ENOENT: NOENT, E.EACCES: ACCES, E.EEXIST: EXIST, E.ENOTDIR: NOTDIR,
            E.EISDIR: ISDIR, E.EINVAL: INVAL, E.EFBIG: FBIG, E.ENOSPC: NOSPC, E.EROFS: ROFS,
            E.ENAMETOOLONG: NAMETOOLONG, E.ENOTEMPTY: NOTEMPTY, 524: 10004}.get(e, IO)


class Server:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.paths = {}
        self.verf = struct.pack(">Q", int(time.time() * 1000) & 0xffffffffffffffff)
        self.quiet = False
        self.squash = False
        self.noplus = False
        self.verfcheck = False
        self.noexcl = False
        self.dirjunk = None
        self.counts = {}
        self.counts_path = None
        self.unstable = []  # (path, offset, length) written unstably, not committed
        self.cred = (65534, 65534, ())
        self.fh(self.root)

    def fh(self, path):
        st = os.lstat(path)
        h = struct.pack(">QQ", st.st_dev & 0xffffffffffffffff, st.st_ino) + b"nfsv3pee"
        self.paths[h] = path
        return h

    def path(self, h):
        p = self.paths.get(h)
        if p is None or not os.path.lexists(p):
            raise OSError(70, "stale")
        return p

    def fattr(self, p, path):
        st = os.lstat(path)
        m = st.st_mode
        t = {stat.S_IFREG: 1, stat.S_IFDIR: 2, stat.S_IFBLK: 3, stat.S_IFCHR: 4, stat.S_IFLNK: 5,
             stat.S_IFSOCK: 6, stat.S_IFIFO: 7}.get(stat.S_IFMT(m), 1)
        p.u32(t)
        p.u32(stat.S_IMODE(m))
        p.u32(st.st_nlink)
        p.u32(st.st_uid)
        p.u32(st.st_gid)
        p.u64(st.st_size)
        p.u64(st.st_blocks * 512)
        p.u32(os.major(st.st_rdev))
        p.u32(os.minor(st.st_rdev))
        p.u64(1)
        p.u64(st.st_ino)
        for ns in (st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns):
            p.u32(ns // 1000000000)
            p.u32(ns % 1000000000)

    def access(self, path):
        """The ACCESS bits the caller's credential gets from the mode."""
        st = os.lstat(path)
        uid, gid, gids = self.cred
        if uid == 0 and self.squash:
            uid, gid, gids = 65534, 65534, ()
        m = st.st_mode
        if uid == 0:
            r = w = True
            x = bool(m & 0o111) or stat.S_ISDIR(m)
        else:
            sh = 6 if uid == st.st_uid else 3 if (gid == st.st_gid or st.st_gid in gids) else 0
            r, w, x = bool(m >> sh & 4), bool(m >> sh & 2), bool(m >> sh & 1)
        bits = 0
        if r:
            bits |= 0x01
        if w:
            bits |= 0x04 | 0x08 | (0x10 if stat.S_ISDIR(m) else 0)
        if x:
            bits |= 0x02 if stat.S_ISDIR(m) else 0x20
        return bits

    def postop(self, p, path):
        try:
            os.lstat(path)
        except (OSError, TypeError):
            p.u32(0)
            return
        p.u32(1)
        self.fattr(p, path)

    def wcc(self, p, path):
        p.u32(0)
        self.postop(p, path)

    def child(self, d, name):
        if name in (b"", b".", b"..") or b"/" in name or b"\0" in name:
            if name == b".":
                return d
            if name == b"..":
                return d if d == self.root else os.path.dirname(d)
            raise OSError(22, "bad name")
        return os.path.join(d, os.fsdecode(name))

    def sattr(self, u, path):
        def opt(wide=False):
            if not u.u32():
                return None
            return u.u64() if wide else u.u32()
        mode, uid, gid, size = opt(), opt(), opt(), opt(True)
        at = u.u32()
        atime = (u.u32(), u.u32()) if at == 2 else None
        mt = u.u32()
        mtime = (u.u32(), u.u32()) if mt == 2 else None
        return mode, size, at, atime, mt, mtime, uid, gid

    def apply_sattr(self, path, s):
        mode, size, at, atime, mt, mtime, uid, gid = s
        if mode is not None:
            os.chmod(path, mode & 0o7777)
        if uid is not None or gid is not None:
            os.chown(path, -1 if uid is None else uid, -1 if gid is None else gid, follow_symlinks=False)
        if size is not None:
            os.truncate(path, size)
        if at or mt:
            st = os.lstat(path)
            now = time.time_ns()
            a = st.st_atime_ns if at == 0 else now if at == 1 else atime[0] * 10**9 + atime[1]
            m = st.st_mtime_ns if mt == 0 else now if mt == 1 else mtime[0] * 10**9 + mtime[1]
            os.utime(path, ns=(a, m), follow_symlinks=False)

    # ---- NFS version 3 procedures: (status, body packer).
    def nfs(self, proc, u):
        p = Packer()
        if proc == 0:
            return p
        fh = u.opaque(64)
        try:
            path = self.path(fh)
        except OSError:
            p.u32(STALE)
            if proc in (1,):
                return p
            p.u32(0)
            if proc in (2, 7, 8, 9, 10, 11, 12, 13, 21):
                p.u32(0)
            return p
        try:
            return self.nfs_proc(proc, u, p, fh, path)
        except OSError as e:
            q = Packer()
            q.u32(errno_to_nfs(e.errno) if e.errno != 70 else STALE)
            if proc != 1:
                if proc in (2, 7, 8, 9, 10, 11, 12, 13, 21):
                    self.wcc(q, path)
                    if proc == 14:
                        self.wcc(q, path)
                elif proc == 15:
                    self.postop(q, path)
                    self.wcc(q, path)
                elif proc == 14:
                    self.wcc(q, path)
                    self.wcc(q, path)
                else:
                    self.postop(q, path)
            return q

    def nfs_proc(self, proc, u, p, fh, path):
        if proc == 1:  # GETATTR
            st = Packer()
            self.fattr(st, path)
            p.u32(OK)
            p.b += st.b
        elif proc == 2:  # SETATTR
            s = self.sattr(u, path)
            if u.u32():
                u.u32(), u.u32()
            self.apply_sattr(path, s)
            p.u32(OK)
            self.wcc(p, path)
        elif proc == 3:  # LOOKUP
            name = u.opaque(255)
            c = self.child(path, name)
            os.lstat(c)
            h = self.fh(c)
            p.u32(OK)
            p.opaque(h)
            self.postop(p, c)
            self.postop(p, path)
        elif proc == 4:  # ACCESS
            want = u.u32()
            p.u32(OK)
            self.postop(p, path)
            p.u32(want & self.access(path))
        elif proc == 5:  # READLINK
            t = os.readlink(path)
            p.u32(OK)
            self.postop(p, path)
            p.opaque(os.fsencode(t))
        elif proc == 6:  # READ
            off, count = u.u64(), u.u32()
            with open(path, "rb") as f:
                f.seek(off)
                data = f.read(min(count, 65536))
            size = os.lstat(path).st_size
            p.u32(OK)
            self.postop(p, path)
            p.u32(len(data))
            p.u32(1 if off + len(data) >= size else 0)
            p.opaque(data)
        elif proc == 7:  # WRITE
            off, count, stable = u.u64(), u.u32(), u.u32()
            data = u.opaque(1 << 20)
            if len(data) != count:
                raise OSError(22, "count")
            fd = os.open(path, os.O_WRONLY)
            try:
                os.pwrite(fd, data, off)
                if stable != 0:
                    os.fsync(fd)
                else:
                    self.unstable.append((path, off, len(data)))
            finally:
                os.close(fd)
            p.u32(OK)
            self.wcc(p, path)
            p.u32(len(data))
            p.u32(stable)
            p.b += self.verf
        elif proc in (8, 9, 10, 11):  # CREATE MKDIR SYMLINK MKNOD
            name = u.opaque(255)
            c = self.child(path, name)
            if proc == 8:
                how = u.u32()
                if how == 2 and self.noexcl:
                    raise OSError(524, "no exclusive create")
                if how == 2:
                    u.u64()
                    s = None
                else:
                    s = self.sattr(u, c)
                flags = os.O_CREAT | os.O_WRONLY | (os.O_EXCL if how != 0 else 0)
                os.close(os.open(c, flags, 0o644))
                if s is not None:
                    self.apply_sattr(c, s)
            elif proc == 9:
                s = self.sattr(u, c)
                os.mkdir(c, (0o755 if s[0] is None else s[0]) & 0o7777)
            elif proc == 10:
                self.sattr(u, c)
                t = u.opaque(1024)
                os.symlink(os.fsdecode(t), c)
            else:
                kind = u.u32()
                fmt = {3: stat.S_IFBLK, 4: stat.S_IFCHR, 6: stat.S_IFSOCK, 7: stat.S_IFIFO}.get(kind)
                if fmt is None:
                    raise OSError(22, "mknod type")
                s = self.sattr(u, c)
                dev = 0
                if kind in (3, 4):
                    dev = os.makedev(u.u32(), u.u32())
                os.mknod(c, fmt | ((0o644 if s[0] is None else s[0]) & 0o7777), dev)
                self.apply_sattr(c, s)
            h = self.fh(c)
            p.u32(OK)
            p.u32(1)
            p.opaque(h)
            self.postop(p, c)
            self.wcc(p, path)
        elif proc in (12, 13):  # REMOVE RMDIR
            name = u.opaque(255)
            c = self.child(path, name)
            (os.unlink if proc == 12 else os.rmdir)(c)
            p.u32(OK)
            self.wcc(p, path)
        elif proc == 14:  # RENAME
            fname = u.opaque(255)
            tfh = u.opaque(64)
            tname = u.opaque(255)
            tdir = self.path(tfh)
            src, dst = self.child(path, fname), self.child(tdir, tname)
            os.rename(src, dst)
            for k, v in list(self.paths.items()):
                if v == src:
                    self.paths[k] = dst
            p.u32(OK)
            self.wcc(p, path)
            self.wcc(p, tdir)
        elif proc == 15:  # LINK
            tfh = u.opaque(64)
            tname = u.opaque(255)
            tdir = self.path(tfh)
            os.link(path, self.child(tdir, tname))
            p.u32(OK)
            self.postop(p, path)
            self.wcc(p, tdir)
        elif proc in (16, 17):  # READDIR READDIRPLUS
            cookie = u.u64()
            cverf = u.u64()
            count = u.u32()
            if proc == 17:
                count = u.u32()
            if proc == 17 and self.noplus:
                p.u32(NOTSUPP)
                self.postop(p, path)
                return p
            names = [".", ".."] + sorted(os.listdir(path))
            dverf = os.lstat(path).st_mtime_ns & 0xffffffffffffffff if self.verfcheck else 1
            if cookie > len(names) or (self.verfcheck and cookie != 0 and cverf != dverf):
                if self.counts_path:
                    self.count(1000 + proc)
                p.u32(BAD_COOKIE)
                self.postop(p, path)
                return p
            p.u32(OK)
            self.postop(p, path)
            p.u64(dverf)
            if self.dirjunk == "stall":
                p.u32(0)
                p.u32(0)
                return p
            if self.dirjunk in ("empty", "long", "short"):
                p.u32(1)
                p.u64(12345)
                p.opaque(b"" if self.dirjunk == "empty" else b"x" * 256)
                p.u64(7)
                if self.dirjunk == "short":
                    p.b = p.b[:-6]
                    return p
                if proc == 17:
                    p.u32(0)
                    p.u32(0)
                p.u32(0)
                p.u32(1)
                return p
            room = max(count, 512) - len(p.b) - 16
            i = cookie
            while i < len(names):
                n = os.fsencode(names[i])
                if names[i] == ".":
                    c = path
                elif names[i] == "..":
                    c = path if path == self.root else os.path.dirname(path)
                else:
                    c = self.child(path, n)
                e = Packer()
                e.u32(1)
                e.u64(os.lstat(c).st_ino)
                e.opaque(n)
                e.u64(i + 1)
                if proc == 17:
                    self.postop(e, c)
                    e.u32(1)
                    e.opaque(self.fh(c))
                if len(e.b) > room:
                    break
                room -= len(e.b)
                p.b += e.b
                i += 1
            p.u32(0)
            p.u32(1 if i >= len(names) else 0)
        elif proc == 18:  # FSSTAT
            s = os.statvfs(path)
            p.u32(OK)
            self.postop(p, path)
            p.u64(s.f_blocks * s.f_frsize)
            p.u64(s.f_bfree * s.f_frsize)
            p.u64(s.f_bavail * s.f_frsize)
            p.u64(s.f_files)
            p.u64(s.f_ffree)
            p.u64(s.f_favail)
            p.u32(0)
        elif proc == 19:  # FSINFO
            p.u32(OK)
            self.postop(p, path)
            for v in (32768, 32768, 4096, 32768, 32768, 4096, 8192):
                p.u32(v)
            p.u64(1 << 40)
            p.u32(0)
            p.u32(1)
            p.u32(0x1b)
        elif proc == 20:  # PATHCONF
            p.u32(OK)
            self.postop(p, path)
            p.u32(32000)
            p.u32(255)
            for v in (1, 1, 0, 1):
                p.u32(v)
        elif proc == 21:  # COMMIT
            off, cnt = u.u64(), u.u32()
            end = off + cnt if cnt else 1 << 64
            # Only what the range covers is made stable (a count of 0: to the end).
            self.unstable = [w for w in self.unstable if w[0] != path or w[1] >= end or w[1] + w[2] <= off]
            if self.counts_path:
                with open(self.counts_path + ".commits", "a") as f:
                    f.write("%d %d\n" % (off, cnt))
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            p.u32(OK)
            self.wcc(p, path)
            p.b += self.verf
        else:
            return None
        return p

    def reboot(self):
        for path, off, n in self.unstable:
            try:
                fd = os.open(path, os.O_WRONLY)
                os.pwrite(fd, b"\0" * n, off)
                os.close(fd)
            except OSError:
                pass
        self.unstable = []
        self.verf = struct.pack(">Q", (struct.unpack(">Q", self.verf)[0] + 1) & 0xffffffffffffffff)

    def count(self, proc):
        self.counts[proc] = self.counts.get(proc, 0) + 1
        if self.counts_path:
            tmp = self.counts_path + ".tmp"
            with open(tmp, "w") as f:
                for k in sorted(self.counts):
                    f.write("%d %d\n" % (k, self.counts[k]))
            os.replace(tmp, self.counts_path)

    def mount(self, proc, u):
        p = Packer()
        if proc == 0:
            return p
        if proc == 1:  # MNT
            d = os.fsdecode(u.opaque(1024))
            if d != "/export" and d != self.root:
                p.u32(NOENT)
                return p
            p.u32(OK)
            p.opaque(self.fh(self.root))
            p.u32(1)
            p.u32(1)
            return p
        if proc in (3, 4):  # UMNT UMNTALL
            return p
        return None

    def pmap(self, proc, u):
        p = Packer()
        if proc == 0:
            return p
        if proc == 3:  # GETPORT
            prog, vers, prot, _ = u.u32(), u.u32(), u.u32(), u.u32()
            port = {NFS_PROG: NFS_PORT, MOUNT_PROG: MOUNT_PORT}.get(prog, 0)
            if (prog == NFS_PROG and vers != 3) or (prog == MOUNT_PROG and vers != 3):
                port = 0
            p.u32(port)
            return p
        return None

    def call(self, data):
        """One RPC call message to its reply, or None to drop it."""
        if self.quiet:
            return None
        u = Unpacker(data)
        try:
            xid, mtype = u.u32(), u.u32()
            if mtype != 0:
                return None
            rpcvers, prog, vers, proc = u.u32(), u.u32(), u.u32(), u.u32()
            flavor = u.u32()
            cred = u.opaque(400)
            u.u32()
            u.opaque(400)
        except Short:
            return None
        self.cred = (65534, 65534, ())
        if flavor == 1:  # AUTH_UNIX: stamp, machine name, uid, gid, groups
            try:
                c = Unpacker(cred)
                c.u32()
                c.opaque(255)
                uid, gid = c.u32(), c.u32()
                gids = tuple(c.u32() for _ in range(min(c.u32(), 16)))
                self.cred = (uid, gid, gids)
            except Short:
                pass
        r = Packer()
        r.u32(xid)
        r.u32(1)
        if rpcvers != 2:
            r.u32(1)
            r.u32(0)
            r.u32(2)
            r.u32(2)
            return bytes(r.b)
        r.u32(0)
        r.u32(0)
        r.u32(0)
        handler, want = {NFS_PROG: (self.nfs, 3), MOUNT_PROG: (self.mount, 3), PMAP_PROG: (self.pmap, 2)}.get(
            prog, (None, 0))
        if handler is None:
            r.u32(1)  # PROG_UNAVAIL
            return bytes(r.b)
        if vers != want:
            r.u32(2)  # PROG_MISMATCH
            r.u32(want)
            r.u32(want)
            return bytes(r.b)
        try:
            body = handler(proc, u)
        except Short:
            r.u32(4)  # GARBAGE_ARGS
            return bytes(r.b)
        finally:
            # counted once done: a test that sees the count sees the call's effect
            if prog == NFS_PROG:
                self.count(proc)
        if body is None:
            r.u32(3)  # PROC_UNAVAIL
            return bytes(r.b)
        r.u32(0)
        return bytes(r.b) + bytes(body.b)


def serve(addr, root, seconds, options=()):
    srv = Server(root)
    srv.squash = "squash" in options
    srv.noplus = "noplus" in options
    srv.verfcheck = "verf" in options
    srv.noexcl = "noexcl" in options
    for o in options:
        if o.startswith("counts="):
            srv.counts_path = o[len("counts="):]
        if o.startswith("dirjunk="):
            srv.dirjunk = o[len("dirjunk="):]
    udp, tcp = [], []
    for port in (111, NFS_PORT, MOUNT_PORT):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        udp.append(s)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((addr, port))
        t.listen(8)
        tcp.append(t)

    def quiet(sig, frame):
        srv.quiet = sig == signal.SIGUSR1

    signal.signal(signal.SIGUSR1, quiet)
    signal.signal(signal.SIGUSR2, quiet)
    signal.signal(signal.SIGHUP, lambda s, f: srv.reboot())
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(0))
    print("ready %d %s" % (os.getpid(), srv.fh(srv.root).hex()), flush=True)
    conns = {}
    end = time.time() + seconds
    while time.time() < end:
        try:
            r, _, _ = select.select(udp + tcp + list(conns), [], [], 0.5)
        except InterruptedError:
            continue
        for s in r:
            if s in udp:
                try:
                    data, peer = s.recvfrom(70000)
                except OSError:
                    continue
                out = srv.call(data)
                if out is not None:
                    s.sendto(out, peer)
            elif s in tcp:
                c, _ = s.accept()
                conns[c] = bytearray()
            else:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    del conns[s]
                    s.close()
                    continue
                buf = conns[s]
                buf += data
                while len(buf) >= 4:
                    mark = struct.unpack_from(">I", buf)[0]
                    n = mark & 0x7fffffff
                    if len(buf) < 4 + n:
                        break
                    rec = bytes(buf[4:4 + n])
                    del buf[:4 + n]
                    out = srv.call(rec)
                    if out is not None:
                        s.sendall(struct.pack(">I", 0x80000000 | len(out)) + out)


def rpc(addr, port, prog, vers, proc, args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    p = Packer()
    p.u32(0x1234)
    p.u32(0)
    for v in (2, prog, vers, proc, 0, 0, 0, 0):
        p.u32(v)
    s.sendto(bytes(p.b) + args, (addr, port))
    data = s.recv(70000)
    u = Unpacker(data)
    u.u32(), u.u32(), u.u32(), u.u32()
    u.opaque()
    if u.u32() != 0:
        raise SystemExit("rpc refused")
    return u


def mnt(addr, path):
    q = Packer()
    for v in (MOUNT_PROG, 3, 17, 0):
        q.u32(v)
    port = rpc(addr, 111, PMAP_PROG, 2, 3, bytes(q.b)).u32()
    q = Packer()
    q.opaque(path.encode())
    u = rpc(addr, port, MOUNT_PROG, 3, 1, bytes(q.b))
    st = u.u32()
    print(u.opaque(64).hex() if st == 0 else "error %d" % st, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:])
    elif sys.argv[1] == "mnt":
        mnt(sys.argv[2], sys.argv[3])
