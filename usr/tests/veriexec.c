// Verified execution as the fingerprint loader and the programs it lets
// run see it, run as process 1: the device before anything is loaded,
// loads, and then execs and opens of files whose fingerprints match,
// mismatch or are missing, with the state only active and then enforcing.
// The program loads itself as trusted and runs itself again ("trusted")
// so that it may drive the device once checks are active. "veriexec: ok"
// at the end.
#include <string.h>

#include "files.h"
#include "veriexec.h"

int __sys_mac_syscall(const char *policy, int call, void *arg);

#define DIR "/tmp/ve"
#define SELF "/usr/tests/veriexec"

// ---- SHA-256 (FIPS 180-4), for the fingerprints the loader passes.
struct sha256 {
	uint32_t h[8];
	uint8_t block[64];
	uint64_t len;
	size_t used;
};

static const uint32_t K[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152,
    0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138,
    0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70,
    0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5,
    0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa,
    0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_block(struct sha256 *s)
{
	uint32_t w[64];
	for (int i = 0; i < 16; i++)
		w[i] = (uint32_t)s->block[4 * i] << 24 | (uint32_t)s->block[4 * i + 1] << 16 |
		    (uint32_t)s->block[4 * i + 2] << 8 | s->block[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
		uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6],
		 h = s->h[7];
	for (int i = 0; i < 64; i++) {
		uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
		uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g,
	    s->h[7] += h;
}

static void sha256_init(struct sha256 *s)
{
	static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
	    0x1f83d9ab, 0x5be0cd19};
	memcpy(s->h, iv, sizeof(iv));
	s->len = 0;
	s->used = 0;
}

static void sha256_update(struct sha256 *s, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		s->block[s->used++] = p[i];
		if (s->used == 64) {
			sha256_block(s);
			s->used = 0;
		}
	}
	s->len += n;
}

static void sha256_final(struct sha256 *s, uint8_t out[32])
{
	uint64_t bits = s->len * 8;
	uint8_t pad = 0x80;
	sha256_update(s, &pad, 1);
	pad = 0;
	while (s->used != 56)
		sha256_update(s, &pad, 1);
	for (int i = 7; i >= 0; i--) {
		uint8_t b = (uint8_t)(bits >> (8 * i));
		sha256_update(s, &b, 1);
	}
	for (int i = 0; i < 8; i++)
		for (int j = 0; j < 4; j++)
			out[4 * i + j] = (uint8_t)(s->h[i] >> (24 - 8 * j));
}

static uint8_t filebuf[256 * 1024];

// The file's bytes into filebuf; its length, or -1.
static int slurp(const char *path)
{
	int fd = __sys_open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int total = 0, n;
	while ((n = __sys_read(fd, filebuf + total, sizeof(filebuf) - (size_t)total)) > 0)
		total += n;
	__sys_close(fd);
	return n < 0 ? -1 : total;
}

static int put_file(const char *path, const void *data, int len, int mode)
{
	int fd = __sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return -1;
	int ok = __sys_write(fd, data, (size_t)len) == len && __sys_fchmod(fd, mode) == 0;
	__sys_close(fd);
	return ok ? 0 : -1;
}

static void digest_of(const char *path, uint8_t out[32])
{
	struct sha256 s;
	sha256_init(&s);
	int n = slurp(path);
	if (n > 0)
		sha256_update(&s, filebuf, (size_t)n);
	sha256_final(&s, out);
}

// ---- The device.

static int dev = -1;

static int load(unsigned long cmd, const char *path, const char *type, const uint8_t *fp, size_t fplen, int flags)
{
	static struct veriexec_entry_request req;
	memset(&req, 0, sizeof(req));
	req.flags = (uint8_t)flags;
	strncpy(req.type, type, sizeof(req.type) - 1);
	strncpy(req.file, path, sizeof(req.file) - 1);
	memcpy(req.fingerprint, fp, fplen);
	return __sys_ioctl(dev, cmd, &req) == 0 ? 0 : errno;
}

static int load_file(unsigned long cmd, const char *path, int flags)
{
	uint8_t d[32];
	digest_of(path, d);
	return load(cmd, path, "sha256", d, sizeof(d), flags);
}

static int state(void)
{
	int s = -1;
	return __sys_ioctl(dev, VEIOC_GET_STATE, &s) == 0 ? s : -errno;
}

static int state_text_is(const char *want)
{
	char text[64];
	size_t len = sizeof(text) - 1;
	if (sysctl_name("security.mac.veriexec.state", text, &len, NULL, 0) != 0)
		return 0;
	text[len] = '\0';
	return len == strlen(want) && strcmp(text, want) == 0;
}

static int cmd(unsigned long c) { return __sys_ioctl(dev, c, NULL) == 0 ? 0 : errno; }

// Runs path in a child: its exit status, or 100 + the exec's errno.
static int run(const char *path)
{
	int pid = __sys_fork();
	if (pid == 0) {
		char *argv[] = {(char *)path, NULL};
		char *envp[] = {NULL};
		__sys_execve(path, argv, envp);
		_exit(100 + errno);
	}
	int status = -1;
	if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return (status >> 8) & 0xff;
}

static int open_error(const char *path, int flags)
{
	int fd = __sys_open(path, flags, 0644);
	if (fd < 0)
		return errno;
	__sys_close(fd);
	return 0;
}

static int policy_call(int call, int fd)
{
	return __sys_mac_syscall("mac_veriexec", call, (void *)(uintptr_t)fd) == 0 ? 0 : errno;
}

static int policy_call_on(const char *path)
{
	int fd = __sys_open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int e = policy_call(MAC_VERIEXEC_CHECK_FD, fd);
	__sys_close(fd);
	return e;
}

static const uint8_t abc[] = "abc";
// SHA-1 of "abc".
static const uint8_t abc_sha1[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78,
    0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

// Before anything is loaded; then the loads, and this program run again.
static void first_run(void)
{
	if (fresh_dir(DIR) != 0)
		return;
	int n = slurp("/usr/tests/hello");
	check(n > 0 && put_file(DIR "/hello", filebuf, n, 0755) == 0 && put_file(DIR "/bad", filebuf, n, 0755) == 0 &&
		  put_file(DIR "/bad2", filebuf, n, 0755) == 0 && put_file(DIR "/noentry", filebuf, n, 0755) == 0 &&
		  put_file(DIR "/indirect", filebuf, n, 0755) == 0 &&
		  put_file(DIR "/plain", abc, 3, 0644) == 0 && put_file(DIR "/writable", abc, 3, 0644) == 0 &&
		  put_file(DIR "/script", "#!" DIR "/indirect\n", (int)strlen("#!" DIR "/indirect\n"), 0755) == 0 &&
		  __sys_symlink(DIR "/hello", DIR "/link") == 0,
	    "the files");
	n = slurp(SELF);
	check(n > 0 && put_file(DIR "/untrusted", filebuf, n, 0755) == 0, "a copy of this program");

	dev = __sys_open("/dev/veriexec", O_RDWR);
	check(dev >= 0, "the device");
	check(state() == 0 && state_text_is(""), "nothing loaded: state 0, the empty text");
	check(cmd(VEIOC_SET_ENFORCE) == EINVAL && cmd(VEIOC_SET_ACTIVE) == EINVAL && state() == 0,
	    "active or enforce before a load: EINVAL, state 0");
	check(cmd(0x20005399u) == ENODEV, "a command not served: ENODEV");
	int level = 0;
	check(__sys_ioctl(dev, VEIOC_DEBUG_LEVEL, &level) == 0 && level == 1, "debug level 0: raised to 1");
	level = 5;
	check(__sys_ioctl(dev, VEIOC_DEBUG_LEVEL, &level) == 0 && level == 5, "debug level 5: set to 5");
	int sys_level = -1;
	size_t len = sizeof(sys_level);
	check(sysctl_name("security.mac.veriexec.debug", &sys_level, &len, NULL, 0) == 0 && sys_level == 5,
	    "the debug sysctl follows");
	check(cmd(VEIOC_DEBUG_CLEAR) == 0 && sysctl_name("security.mac.veriexec.debug", &sys_level, &len, NULL, 0) == 0 &&
		  sys_level == 0,
	    "debug clear: 0");
	check(run(DIR "/noentry") == 0, "state 0: a file without an entry runs");
	check(open_error(DIR "/plain", O_WRONLY) == 0, "state 0: an open for writing");
	check(policy_call(2, 0) == EOPNOTSUPP, "a policy call other than 1: EOPNOTSUPP");
	int p[2];
	check(pipe_fds(p) == 0 && policy_call(MAC_VERIEXEC_CHECK_FD, p[0]) == EINVAL, "the policy call on a pipe: EINVAL");
	__sys_close(p[0]);
	__sys_close(p[1]);
	check(policy_call(MAC_VERIEXEC_CHECK_FD, 99) == EBADF, "on a closed descriptor: EBADF");
	check(policy_call_on(DIR "/noentry") == 0, "state 0: the policy call allows");

	check(load_file(VEIOC_LOAD_ENTRY, DIR "/link", 0) == EMLINK && state() == 0,
	    "an entry for a symbolic link: not opened, nothing loaded");
	static struct veriexec_entry_request raw;
	memset(&raw, 'A', sizeof(raw));
	check(__sys_ioctl(dev, VEIOC_LOAD_ENTRY, &raw) == -1 && errno == EINVAL && state() == 0,
	    "a record whose path has no end: EINVAL");
	check(load(VEIOC_LOAD_ENTRY, DIR "/hello", "MD5", abc_sha1, 16, 0) == 0 && state() == VERIEXEC_STATE_LOADED,
	    "a type no module has: 0, and loaded");
	check(state_text_is("loaded"), "the state text: loaded");
	uint8_t zero[32] = {0};
	check(load_file(VEIOC_LOAD_ENTRY, DIR "/hello", 0) == 0 && load_file(VEIOC_LOAD_ENTRY, SELF, VE_TRUSTED) == 0 &&
		  load(VEIOC_LOAD_ENTRY, DIR "/bad", "SHA256", zero, 32, 0) == 0 &&
		  load(VEIOC_LOAD_ENTRY, DIR "/bad2", "SHA256", zero, 32, 0) == 0 &&
		  load_file(VEIOC_LOAD_ENTRY, DIR "/indirect", VE_INDIRECT_ONLY) == 0 &&
		  load_file(VEIOC_LOAD_ENTRY, DIR "/script", 0) == 0 &&
		  load(VEIOC_LOAD_ENTRY, DIR "/plain", "sha1", abc_sha1, 20, VE_PLAIN_FILE) == 0,
	    "the entries");
	check(run(DIR "/bad") == 0, "loaded, not active: a mismatching file runs");
	__sys_close(dev);
	char *argv[] = {(char *)SELF, (char *)"trusted", NULL};
	char *envp[] = {NULL};
	__sys_execve(SELF, argv, envp);
	check(0, "this program run again");
}

// The copy without an entry: every command is refused while active.
static int untrusted_run(void)
{
	int fd = __sys_open("/dev/veriexec", O_RDWR);
	int s;
	int ok = fd >= 0 && __sys_ioctl(fd, VEIOC_GET_STATE, &s) == -1 && errno == EPERM &&
	    __sys_ioctl(fd, VEIOC_SET_LOCKED, NULL) == -1 && errno == EPERM;
	return ok ? 0 : 1;
}

static void trusted_run(void)
{
	dev = __sys_open("/dev/veriexec", O_RDWR);
	check(dev >= 0 && state() == VERIEXEC_STATE_LOADED, "run again: still loaded");
	check(cmd(VEIOC_SET_ACTIVE) == 0 && state() == (VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE) &&
		  state_text_is("loaded active"),
	    "active: loaded active");
	check(run(DIR "/hello") == 0, "active: a matching file runs");
	check(run(DIR "/bad") == 0, "active: a mismatching file runs, logged");
	check(run(DIR "/bad") == 0, "and again with the mismatch recorded");
	check(run(DIR "/noentry") == 0, "active: a file without an entry runs, logged");
	check(run(DIR "/indirect") == 0, "active: an interpreter-only file run directly runs, logged");
	check(run(DIR "/script") == 0, "and as a script's interpreter");
	check(run(DIR "/untrusted") == 0, "a program not trusted: the device refuses it every command");
	check(open_error(DIR "/plain", O_WRONLY) == EPERM && open_error(DIR "/hello", O_RDWR) == EPERM,
	    "a fingerprinted file opened for writing: EPERM");
	check(open_error(DIR "/writable", O_WRONLY) == 0, "a file without an entry opened for writing");
	check(open_error(DIR "/created", O_WRONLY | O_CREAT) == 0, "a file the open creates");
	check(open_error(DIR "/plain", O_RDONLY | O_FINGERPRINTED) == 0, "a verified open of a verified file");
	check(open_error(DIR "/writable", O_RDONLY | O_FINGERPRINTED) == EAUTH, "of a file without an entry: EAUTH");
	check(policy_call_on(DIR "/plain") == 0 && policy_call_on(DIR "/hello") == 0, "the policy call on verified files");
	check(policy_call_on(DIR "/indirect") == 0, "on an interpreter-only file: logged");
	check(load_file(VEIOC_LOAD_REPLACE, DIR "/bad", 0) == 0, "the right fingerprint replaces the wrong one");

	check(cmd(VEIOC_SET_ENFORCE) == 0 &&
		  state() == (VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE | VERIEXEC_STATE_ENFORCE) &&
		  state_text_is("loaded active enforce"),
	    "enforce: loaded active enforce");
	check(run(DIR "/hello") == 0, "enforce: a matching file runs");
	check(run(DIR "/bad") == 0, "a replaced fingerprint is checked again");
	check(run(DIR "/bad2") == 100 + EAUTH, "enforce: a mismatching file: EAUTH");
	check(run(DIR "/bad2") == 100 + EAUTH, "and with the mismatch recorded");
	check(run(DIR "/noentry") == 100 + EAUTH, "enforce: a file without an entry: EAUTH");
	check(run(DIR "/indirect") == 100 + EPERM, "enforce: an interpreter-only file run directly: EPERM");
	check(run(DIR "/script") == 0, "as a script's interpreter it runs");
	check(policy_call_on(DIR "/indirect") == EPERM, "the policy call on it: EPERM");
	check(policy_call_on(DIR "/writable") == EAUTH, "on a file without an entry: EAUTH");

	int wfd = __sys_open(DIR "/writable", O_WRONLY);
	check(wfd >= 0 && __sys_ioctl(dev, VEIOC_VERIFIED_IMAGE, &wfd) == -1 && errno == EPERM,
	    "an image open for writing: EPERM");
	__sys_close(wfd);
	int pfd = __sys_open(DIR "/plain", O_RDONLY);
	check(pfd >= 0 && __sys_ioctl(dev, VEIOC_VERIFIED_IMAGE, &pfd) == -1 && errno == ENOENT,
	    "an image with no memory-disk ISO 9660 mount: ENOENT");
	__sys_close(pfd);

	int one = 1;
	check(sysctl_name("kern.securelevel", NULL, NULL, &one, sizeof(one)) == 0, "securelevel 1");
	check(load_file(VEIOC_LOAD_ENTRY, DIR "/writable", 0) == EPERM, "securelevel 1: a load: EPERM");
	check(load_file(VEIOC_LOAD_REPLACE, DIR "/bad2", 0) == 0, "a replacing load once loaded");
	check(run(DIR "/bad2") == 0, "which runs");
	check(cmd(VEIOC_SET_LOCKED) == 0 && state() == 0xf && state_text_is("loaded active enforce locked"),
	    "locked: all four words");
	check(load_file(VEIOC_LOAD_ENTRY, DIR "/writable", 0) == EPERM &&
		  load_file(VEIOC_LOAD_REPLACE, DIR "/bad2", 0) == EPERM,
	    "locked: both loads: EPERM");
}

int main(int argc, char **argv)
{
	if (argc > 0 && strcmp(argv[0], DIR "/untrusted") == 0)
		return untrusted_run();
	if (argc > 1 && strcmp(argv[1], "trusted") == 0)
		trusted_run();
	else
		first_run();
	return checks_done("veriexec");
}
