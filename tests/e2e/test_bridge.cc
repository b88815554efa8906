// The system-call bridge as host programs use it: build/kernel with its
// own socket in a temporary directory, build/tools/sysctl and the client
// library against it, hostile frames, clients that leave mid-call, and the
// socket's life cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;
const std::string SYSCTL_TOOL = std::string(BUILD_DIR) + "/tools/sysctl";

// The shared kernel session on build/kernel, with the client library's
// connect.
struct kernel_on_socket : kernel_session {
	explicit kernel_on_socket(std::vector<std::string> extra = {}) : kernel_session(KERNEL_BIN, std::move(extra)) {}
	void connect(libsyscall::conn &c)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

bool exists(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) == 0;
}

// A whole-tree listing is thousands of calls: on a crowded host, where each
// waits for the host to run the tool and the kernel again, it took 20 s.
program_run sysctl(kernel_on_socket &k, std::vector<std::string> args, int timeout_ms = 20000)
{
	args.insert(args.begin(), {"--socket", k.sock});
	return run_program(SYSCTL_TOOL, args, -1, 0, timeout_ms);
}

// Sets a sysctl integer with the library; 0 or the error.
int sysctl_set_int(libsyscall::conn &c, const char *name, int32_t v)
{
	uint8_t oid[24 * 4];
	uint32_t two[2] = {0, 3};
	uint8_t lenw[4] = {sizeof(oid), 0, 0, 0};
	libsyscall::result r = c.call(CALL___sysctl, {arg::in(two, 8), arg::value_of(2), arg::out(oid, sizeof(oid)),
		arg::inout(lenw, 4), arg::in(name, (uint32_t)strlen(name)), arg::value_of((uint32_t)strlen(name))});
	if (r.error != 0)
		return r.error;
	uint8_t nv[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
	return c.call(CALL___sysctl, {arg::in(oid, lenw[0]), arg::value_of(lenw[0] / 4u), arg::value_of(0),
		arg::value_of(0), arg::in(nv, 4), arg::value_of(4)}).error;
}

// Reads one frame with a deadline and decodes it as a close frame.
bool close_frame_within(libsyscall::conn &c, int ms, sb_close &cl)
{
	struct pollfd p = {c.fd(), POLLIN, 0};
	std::vector<uint8_t> frame;
	return poll(&p, 1, ms) > 0 && c.read_reply(frame) && sb_decode_close(frame.data(), frame.size(), &cl);
}

std::vector<uint8_t> request_frame(uint32_t seq, uint32_t number, std::vector<uint32_t> values)
{
	sb_request rq = {};
	rq.seq = seq;
	rq.number = number;
	rq.nargs = (uint8_t)values.size();
	for (size_t i = 0; i < values.size(); i++)
		rq.argval[i] = values[i];
	std::vector<uint8_t> f(sb_request_size(&rq));
	sb_encode_request(&rq, f.data(), f.size());
	return f;
}

void set32(std::vector<uint8_t> &f, size_t off, uint32_t v)
{
	le32enc(&f[off], v);

}

// Waits for a reply frame with a deadline; false on end of stream.
bool reply_within(libsyscall::conn &c, int ms, sb_reply &rp, std::vector<uint8_t> &frame)
{
	struct pollfd p = {c.fd(), POLLIN, 0};
	if (poll(&p, 1, ms) <= 0)
		return false;
	return c.read_reply(frame) && sb_decode_reply(frame.data(), frame.size(), &rp);
}

bool closed_within(libsyscall::conn &c, int ms)
{
	struct pollfd p = {c.fd(), POLLIN, 0};
	if (poll(&p, 1, ms) <= 0)
		return false;
	char b;
	return recv(c.fd(), &b, 1, MSG_DONTWAIT) <= 0;
}

// Polls a counter until it reaches want (or a few seconds pass).
int settle(libsyscall::conn &c, const char *name, int want)
{
	int v = -1;
	for (int i = 0; i < 300; i++) {
		v = sysctl_int(c, name);
		if (v == want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return v;
}

} // namespace

TEST(SyscallBridge, SysctlReadsNodes)
{
	kernel_on_socket k;
	program_run r = sysctl(k, {"kern.ostype"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "kern.ostype: TALVO\n");
	r = sysctl(k, {"-n", "kern.ostype", "kern.osrevision"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "TALVO\n199506\n");
	r = sysctl(k, {"kern.osrevision"});
	EXPECT_EQ(r.out, "kern.osrevision: 199506\n");
	// A timeval reads as seconds and microseconds with the date.
	r = sysctl(k, {"kern.boottime"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("kern.boottime: { sec = ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find(", usec = "), std::string::npos) << r.out;

	// Unknown names and bad operands: a message and a non-zero exit.
	r = sysctl(k, {"no.such.node"});
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(r.err, "sysctl: unknown oid 'no.such.node'\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(k.stop(), 0) << k.console();
	EXPECT_FALSE(exists(k.sock)) << "the kernel left its socket behind";
}

TEST(SyscallBridge, SysctlAllListsTheTree)
{
	kernel_on_socket k;
	program_run r = sysctl(k, {"-a"}, 90000);
	ASSERT_EQ(r.status, 0) << r.err;
	for (const char *line : {"\nkern.ostype: TALVO\n", "\nkern.osrevision: 199506\n", "\ndebug.sysbridge.sessions: 1\n",
		 "\ndebug.sysbridge.procs: 1\n"})
		EXPECT_NE(("\n" + r.out).find(line), std::string::npos) << line << " missing from\n" << r.out;
	// One "name: value" per node (a text value may go on over lines),
	// every name once.
	std::istringstream in(r.out);
	std::string line;
	std::vector<std::string> names;
	while (std::getline(in, line)) {
		size_t colon = line.find(": ");
		if (colon == std::string::npos)
			continue;
		std::string name = line.substr(0, colon);
		if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-%") ==
		    std::string::npos)
			names.push_back(name);
	}
	EXPECT_GT(names.size(), 50u);
	std::vector<std::string> sorted = names;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
	// The sysctl internals below 0 are not listed.
	for (const std::string &n : names)
		EXPECT_NE(n.rfind("sysctl.", 0), 0u) << n;

	// A node lists its own subtree only.
	r = sysctl(k, {"kern"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("kern.ostype: TALVO\n"), std::string::npos);
	EXPECT_EQ(r.out.find("debug."), std::string::npos);
}

TEST(SyscallBridge, SysctlWritesWritableNodes)
{
	kernel_on_socket k;
	program_run r = sysctl(k, {"debug.sysbridge.trace=1"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "debug.sysbridge.trace: 0 -> 1\n");
	r = sysctl(k, {"debug.sysbridge.trace"});
	EXPECT_EQ(r.out, "debug.sysbridge.trace: 1\n");
	r = sysctl(k, {"-n", "debug.sysbridge.trace=0x10", "debug.sysbridge.trace=-2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "16\n-2\n");
	// The kernel saw the calls while tracing.
	EXPECT_NE(k.console().find("sysbridge"), std::string::npos);

	struct {
		const char *operand;
		const char *message;
	} refused[] = {
		{"kern.ostype=other", "sysctl: oid 'kern.ostype' is read only\n"},
		{"debug.sysbridge.trace=12x", "sysctl: invalid value '12x' for 'debug.sysbridge.trace'\n"},
		{"debug.sysbridge.trace=", "sysctl: invalid value '' for 'debug.sysbridge.trace'\n"},
		{"debug.sysbridge.trace=99999999999", "sysctl: invalid value '99999999999' for 'debug.sysbridge.trace'\n"},
		{"kern=1", "sysctl: oid 'kern' isn't a leaf node\n"},
		{"no.such=1", "sysctl: unknown oid 'no.such'\n"},
	};
	for (auto &c : refused) {
		r = sysctl(k, {c.operand});
		EXPECT_NE(r.status, 0) << c.operand;
		EXPECT_EQ(r.err, c.message);
	}
	r = sysctl(k, {"-n", "debug.sysbridge.trace", "kern.ostype"});
	EXPECT_EQ(r.out, "-2\nTALVO\n");
}

TEST(SyscallBridge, NoKernelIsAnError)
{
	temp_dir d;
	program_run r = run_program(SYSCTL_TOOL, {"--socket", d.path + "/none.sock", "kern.ostype"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("sysctl: cannot reach the kernel"), std::string::npos) << r.err;
}

TEST(SyscallBridge, CallsAndTheirErrors)
{
	kernel_on_socket k;
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result r = c.call(CALL_getpid, {});
	EXPECT_EQ(r.error, 0);
	EXPECT_GT(r.rv0, 1u);

	// Unknown calls, and bad user addresses passed as plain words.
	uint8_t buf[16];
	uint8_t lenw[4] = {16, 0, 0, 0};
	uint32_t ostype[2] = {1, 1};
	struct {
		const char *what;
		uint32_t number;
		std::vector<arg> args;
		int error;
	} cases[] = {
		{"beyond the table", 5000, {}, SYS_ENOSYS},
		{"beyond the swi number field", 0x100000, {}, SYS_ENOSYS},
		{"name at a bad address", CALL___sysctl,
		    {arg::value_of(0xdeadbeef), arg::value_of(2), arg::out(buf, 16), arg::inout(lenw, 4), arg::value_of(0),
			arg::value_of(0)},
		    SYS_EFAULT},
		{"old buffer at a bad address", CALL___sysctl,
		    {arg::in(ostype, 8), arg::value_of(2), arg::value_of(0xdeadbeef), arg::inout(lenw, 4), arg::value_of(0),
			arg::value_of(0)},
		    SYS_EFAULT},
		{"old buffer in the text page", CALL___sysctl,
		    {arg::in(ostype, 8), arg::value_of(2), arg::value_of(0x8000), arg::inout(lenw, 4), arg::value_of(0),
			arg::value_of(0)},
		    SYS_EFAULT},
		{"name too short", CALL___sysctl,
		    {arg::in(ostype, 8), arg::value_of(1), arg::out(buf, 16), arg::inout(lenw, 4), arg::value_of(0),
			arg::value_of(0)},
		    SYS_EINVAL},
	};
	for (auto &t : cases) {
		lenw[0] = 16;
		r = c.call(t.number, t.args);
		EXPECT_EQ(r.error, t.error) << t.what;
	}
	// The same call with good buffers works, and the out buffer came back.
	lenw[0] = 16;
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(buf, 16), arg::inout(lenw, 4),
		arg::value_of(0), arg::value_of(0)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(lenw[0], 6);
	EXPECT_STREQ((const char *)buf, "TALVO");
	// The largest segment: an in-out old buffer of 1 MB comes back with
	// the value at its start and the rest as it was sent.
	// (With the name and the length word, all segments fill the limit.)
	std::vector<uint8_t> big(SB_MAXBUFBYTES - 12, 0xaa);
	uint32_t biglen = (uint32_t)big.size();
	uint8_t biglenw[4] = {(uint8_t)biglen, (uint8_t)(biglen >> 8), (uint8_t)(biglen >> 16), 0};
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::inout(big.data(), biglen),
		arg::inout(biglenw, 4), arg::value_of(0), arg::value_of(0)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(memcmp(big.data(), "TALVO", 6), 0);
	EXPECT_EQ(big[6], 0xaa);
	EXPECT_EQ(big.back(), 0xaa);
	// One byte more is refused before it is sent; the connection stays.
	big.push_back(0);
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::inout(big.data(), (uint32_t)big.size()),
		arg::inout(biglenw, 4), arg::value_of(0), arg::value_of(0)});
	EXPECT_EQ(r.error, libsyscall::ETRANSPORT);
	EXPECT_TRUE(c.connected());
	// A short buffer: ENOMEM with what fitted.
	char small[3] = {};
	lenw[0] = 3;
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(small, 3), arg::inout(lenw, 4),
		arg::value_of(0), arg::value_of(0)});
	EXPECT_EQ(r.error, SYS_ENOMEM);
	EXPECT_EQ(std::string(small, 3), "TAL");
	// Words a call takes from the stack and the client left out are zero,
	// whatever an earlier call put there: a new value at a bad address,
	// then calls of register words only, then the read without the new
	// value's two words.
	lenw[0] = 16;
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(buf, 16), arg::inout(lenw, 4),
		arg::value_of(0xdeadbeef), arg::value_of(4)});
	EXPECT_NE(r.error, 0);
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
	lenw[0] = 16;
	memset(buf, 0, sizeof(buf));
	r = c.call(CALL___sysctl, {arg::in(ostype, 8), arg::value_of(2), arg::out(buf, 16), arg::inout(lenw, 4)});
	EXPECT_EQ(r.error, 0);
	EXPECT_STREQ((const char *)buf, "TALVO");
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, MalformedRequestsAreRefused)
{
	kernel_on_socket k;
	libsyscall::conn c;
	k.connect(c);
	std::vector<uint8_t> good = request_frame(7, CALL_getpid, {});
	// Frames whose framing holds: an EINVAL reply to their sequence
	// number, and the connection goes on.
	struct {
		const char *what;
		std::vector<uint8_t> frame;
	} bad[] = {
		{"version", [&] { auto f = good; f[4] = 2; return f; }()},
		{"kind", [&] { auto f = good; f[6] = 2; return f; }()},
		{"reserved bits", [&] { auto f = good; f[18] = 1; return f; }()},
		{"nine arguments", [&] { auto f = request_frame(7, CALL_getpid, {1, 2, 3, 4, 5, 6, 7, 8}); f[16] = 9;
			f.insert(f.end(), 8, 0); set32(f, 0, (uint32_t)f.size() - 4); return f; }()},
		{"argument kind", [&] { auto f = request_frame(7, CALL_getpid, {1}); f[20] = 9; return f; }()},
		{"reference to a missing buffer", [&] { auto f = request_frame(7, CALL_getpid, {0}); f[20] = 1; return f; }()},
		{"bytes left over", [&] { auto f = good; f.push_back(0); set32(f, 0, (uint32_t)f.size() - 4); return f; }()},
		{"in buffer longer than the frame", [&] {
			auto f = request_frame(7, CALL_getpid, {});
			f[17] = 1;
			f.resize(f.size() + 8 + 4);
			set32(f, 20, SB_BUF_IN);
			set32(f, 24, 100);
			set32(f, 0, (uint32_t)f.size() - 4);
			return f; }()},
		{"buffer direction", [&] {
			auto f = request_frame(7, CALL_getpid, {});
			f[17] = 1;
			f.resize(f.size() + 8);
			set32(f, 20, 4);
			set32(f, 0, (uint32_t)f.size() - 4);
			return f; }()},
		{"out buffers over the limit", [&] {
			auto f = request_frame(7, CALL_getpid, {});
			f[17] = 2;
			f.resize(f.size() + 16);
			set32(f, 20, SB_BUF_OUT);
			set32(f, 24, 600000);
			set32(f, 28, SB_BUF_OUT);
			set32(f, 32, 600000);
			set32(f, 0, (uint32_t)f.size() - 4);
			return f; }()},
	};
	for (auto &b : bad) {
		ASSERT_TRUE(c.send_raw(b.frame.data(), b.frame.size())) << b.what;
		sb_reply rp;
		std::vector<uint8_t> frame;
		ASSERT_TRUE(reply_within(c, 10000, rp, frame)) << b.what;
		EXPECT_EQ(rp.seq, 7u) << b.what;
		EXPECT_EQ(rp.error, (uint32_t)SYS_EINVAL) << b.what;
		EXPECT_EQ(rp.nbufs, 0) << b.what;
	}
	libsyscall::result r = c.call(CALL_getpid, {});
	EXPECT_EQ(r.error, 0) << "the connection survives malformed calls";

	// A length word out of bounds: the stream cannot be followed, so an
	// EINVAL reply and the end of the connection.
	for (uint32_t len : {0u, 15u, SB_MAXFRAME, 0xffffffffu}) {
		libsyscall::conn d;
		k.connect(d);
		std::vector<uint8_t> f(64, 0);
		set32(f, 0, len);
		ASSERT_TRUE(d.send_raw(f.data(), f.size()));
		sb_reply rp;
		std::vector<uint8_t> frame;
		ASSERT_TRUE(reply_within(d, 10000, rp, frame)) << len;
		EXPECT_EQ(rp.error, (uint32_t)SYS_EINVAL);
		EXPECT_TRUE(closed_within(d, 10000)) << len;
	}

	// A truncated frame followed by the end of the stream: no reply, the
	// session goes away.
	{
		libsyscall::conn d;
		k.connect(d);
		ASSERT_TRUE(d.send_raw(good.data(), good.size() - 3));
		shutdown(d.fd(), SHUT_WR);
		EXPECT_TRUE(closed_within(d, 10000));
	}
	EXPECT_EQ(settle(c, "debug.sysbridge.procs", 1), 1);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, ClientLeavingMidCallLeavesNothingBehind)
{
	kernel_on_socket k;
	libsyscall::conn watch;
	k.connect(watch);
	EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 1), 1);
	struct {
		const char *what;
		uint32_t number;
		std::vector<arg> args;
	} blocking[] = {
		{"poll without descriptors, no timeout", CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(0xffffffff)}},
		{"poll without descriptors, 100000 s", CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(100000000)}},
	};
	for (auto &b : blocking) {
		int c_fd;
		{
			libsyscall::conn c;
			k.connect(c);
			EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
			EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 2), 2) << b.what;
			// The call starts and sleeps; its client goes.
			sb_request rq = {};
			rq.seq = 1;
			rq.number = b.number;
			rq.nargs = (uint8_t)b.args.size();
			for (size_t i = 0; i < b.args.size(); i++) {
				if (b.args[i].kind == arg::VALUE) {
					rq.argval[i] = b.args[i].value;
				} else {
					rq.argkind[i] = SB_ARG_BUFFER;
					rq.argval[i] = rq.nbufs;
					rq.buf[rq.nbufs++] = {SB_BUF_IN, b.args[i].len, (const uint8_t *)b.args[i].buf};
				}
			}
			std::vector<uint8_t> f(sb_request_size(&rq));
			sb_encode_request(&rq, f.data(), f.size());
			ASSERT_TRUE(c.send_raw(f.data(), f.size()));
			c_fd = c.fd();
			struct pollfd p = {c_fd, POLLIN, 0};
			EXPECT_EQ(poll(&p, 1, 300), 0) << b.what << ": the call did not block";
		}
		(void)c_fd;
		EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 1), 1) << b.what;
		EXPECT_EQ(sysctl_int(watch, "debug.sysbridge.sessions"), 1) << b.what;
	}
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// exit through the bridge ends the session: the kernel reaps the process,
// frees its slot, sends the exit frame and closes. Many in a row, so a slot
// or its memory that leaked would show.
TEST(SyscallBridge, SessionsThatExitEndCleanly)
{
	kernel_on_socket k;
	libsyscall::conn watch;
	k.connect(watch);
	int procs = settle(watch, "debug.sysbridge.procs", 1);
	ASSERT_EQ(procs, 1);
	for (int i = 0; i < 100; i++) {
		libsyscall::conn c;
		k.connect(c);
		libsyscall::result r = c.call(CALL_exit, {arg::value_of(0)});
		ASSERT_EQ(r.error, libsyscall::EEXITED) << "session " << i << ": " << c.transport_error();
		EXPECT_TRUE(c.exited());
		EXPECT_EQ(c.exit_status(), 0u);
		EXPECT_FALSE(c.connected());
	}
	libsyscall::conn after;
	k.connect(after);
	EXPECT_EQ(after.call(CALL_getpid, {}).error, 0);
	EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 2), 2);
	EXPECT_EQ(sysctl_int(watch, "debug.sysbridge.sessions"), 2);
	after.close();
	EXPECT_EQ(settle(watch, "debug.sysbridge.procs", procs), procs);
	// build/tools/sysctl still gets its answers.
	program_run t = sysctl(k, {"debug.sysbridge.sessions"});
	EXPECT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, ExitStatusReachesTheClient)
{
	kernel_on_socket k;
	struct {
		uint32_t arg, status;
	} cases[] = {{3, 0x300}, {0x1ff, 0xff00}, {255, 0xff00}};
	for (auto &t : cases) {
		libsyscall::conn c;
		k.connect(c);
		EXPECT_EQ(c.call(CALL_exit, {arg::value_of(t.arg)}).error, libsyscall::EEXITED);
		EXPECT_EQ(c.exit_status(), t.status) << t.arg;
		EXPECT_STREQ(libsyscall::strerror(libsyscall::EEXITED), "The session's process exited");
	}
	// The frame itself: 20 bytes, kind 3, the call's sequence number and
	// the status word, then the close.
	libsyscall::conn c;
	k.connect(c);
	std::vector<uint8_t> f = request_frame(0x1234, CALL_exit, {7});
	ASSERT_TRUE(c.send_raw(f.data(), f.size()));
	std::vector<uint8_t> frame;
	ASSERT_TRUE(c.read_reply(frame));
	const std::vector<uint8_t> want = {16, 0, 0, 0, 1, 0, 3, 0, 0x34, 0x12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(frame, want);
	EXPECT_TRUE(closed_within(c, 5000));
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, SigkillEndsASessionWithItsStatus)
{
	kernel_on_socket k;
	libsyscall::conn killer;
	k.connect(killer);
	// An idle session and one asleep in a call: both end on the signal, and
	// their clients get the exit frame with status 9.
	for (bool asleep : {false, true}) {
		libsyscall::conn victim;
		k.connect(victim);
		libsyscall::result me = victim.call(CALL_getpid, {});
		ASSERT_EQ(me.error, 0);
		libsyscall::result slept{};
		std::thread t;
		if (asleep) {
			t = std::thread([&] { slept = victim.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(20000)}); });
			usleep(200 * 1000);
		}
		EXPECT_EQ(killer.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(9)}).error, 0);
		if (asleep) {
			t.join();
			EXPECT_EQ(slept.error, libsyscall::EEXITED);
		} else
			EXPECT_EQ(victim.call(CALL_getpid, {}).error, libsyscall::EEXITED);
		EXPECT_EQ(victim.exit_status(), 9u) << (asleep ? "asleep" : "idle");
	}
	EXPECT_EQ(killer.call(CALL_getpid, {}).error, 0);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, TwoClientsAtOnce)
{
	kernel_on_socket k;
	libsyscall::conn a, b;
	k.connect(a);
	k.connect(b);
	libsyscall::result ra = a.call(CALL_getpid, {}), rb = b.call(CALL_getpid, {});
	ASSERT_EQ(ra.error, 0);
	ASSERT_EQ(rb.error, 0);
	EXPECT_NE(ra.rv0, rb.rv0) << "each client has a process of its own";
	EXPECT_EQ(a.call(CALL_getpid, {}).rv0, ra.rv0);
	EXPECT_EQ(sysctl_int(a, "debug.sysbridge.sessions"), 2);

	// While a's call sleeps (poll without descriptors for 3 s), b is served:
	// its calls are all answered long before a's.
	std::vector<uint8_t> sleep_frame = request_frame(99, CALL_poll, {0, 0, 3000});
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_TRUE(a.send_raw(sleep_frame.data(), sleep_frame.size()));
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(b.call(CALL_getpid, {}).rv0, rb.rv0);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
	sb_reply rp;
	std::vector<uint8_t> frame;
	ASSERT_TRUE(reply_within(a, 10000, rp, frame));
	EXPECT_EQ(rp.seq, 99u);
	EXPECT_EQ(rp.error, 0u);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, SocketLifeCycle)
{
	kernel_on_socket k;
	libsyscall::conn c;
	k.connect(c);
	ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);

	// A second kernel on a live socket refuses to start.
	kernel_run second = run_kernel({"--syscall-socket", k.sock, "--halt-after-boot"});
	EXPECT_EQ(second.status, 2);
	std::string console = second.out + second.err;
	EXPECT_NE(console.find("kernel: another kernel is listening on the system-call socket"), std::string::npos)
	    << console;
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0) << "the first kernel still serves";
	c.close();
	EXPECT_EQ(k.stop(), 0);
	EXPECT_FALSE(exists(k.sock));

	// A stale socket file (nobody listening) is replaced.
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, k.sock.c_str());
	ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	close(fd);
	ASSERT_TRUE(exists(k.sock));
	k.start(k.sock, {});
	libsyscall::conn d;
	k.connect(d);
	EXPECT_EQ(d.call(CALL_getpid, {}).error, 0);
	d.close();
	EXPECT_EQ(k.stop(), 0);

	// Bad values of the options.
	for (std::vector<std::string> args : {std::vector<std::string>{"--syscall-socket"},
		 {"--syscall-socket", ""}, {"--syscall-socket", std::string(200, 'x')},
		 {"--syscall-socket", "/dev/null"}, {"--syscall-socket-group", ""},
		 {"--syscall-socket", k.sock, "--syscall-socket-group", "no-such-host-group"}}) {
		args.insert(args.begin(), "--halt-after-boot");
		EXPECT_EQ(run_kernel(args).status, 2) << args.back();
	}
}

namespace {

constexpr uint32_t KENV_GET = 0, KENV_SET = 1;

// A sysctl request by name: the old value into out (when given), the new
// value from in (when given); the call's error.
int sysctl_by_name(libsyscall::conn &c, const char *name, void *out, uint32_t outlen, const void *in, uint32_t inlen)
{
	uint8_t oid[24 * 4];
	uint32_t two[2] = {0, 3};
	uint8_t lenw[4] = {sizeof(oid), 0, 0, 0};
	libsyscall::result r = c.call(CALL___sysctl, {arg::in(two, 8), arg::value_of(2), arg::out(oid, sizeof(oid)),
		arg::inout(lenw, 4), arg::in(name, (uint32_t)strlen(name)), arg::value_of((uint32_t)strlen(name))});
	if (r.error != 0)
		return r.error;
	uint8_t olen[4] = {(uint8_t)outlen, (uint8_t)(outlen >> 8), (uint8_t)(outlen >> 16), 0};
	std::vector<arg> args = {arg::in(oid, lenw[0]), arg::value_of(lenw[0] / 4u)};
	if (out != nullptr) {
		args.push_back(arg::out(out, outlen));
		args.push_back(arg::inout(olen, 4));
	} else {
		args.push_back(arg::value_of(0));
		args.push_back(arg::value_of(0));
	}
	if (in != nullptr) {
		args.push_back(arg::in(in, inlen));
		args.push_back(arg::value_of(inlen));
	} else {
		args.push_back(arg::value_of(0));
		args.push_back(arg::value_of(0));
	}
	return c.call(CALL___sysctl, args).error;
}

// What a session may do only as the superuser; each case answers the
// call's error.
struct privileged_case {
	const char *what;
	int (*run)(libsyscall::conn &c);
};

const privileged_case privileged_cases[] = {
	{"write kern.shutdown.poweroff_delay",
	    [](libsyscall::conn &c) {
		    int32_t v = 1000;
		    return sysctl_by_name(c, "kern.shutdown.poweroff_delay", nullptr, 0, &v, 4);
	    }},
	{"read kern.msgbuf",
	    [](libsyscall::conn &c) {
		    static char buf[64 * 1024];
		    return sysctl_by_name(c, "kern.msgbuf", buf, sizeof(buf), nullptr, 0);
	    }},
	{"kenv get",
	    [](libsyscall::conn &c) {
		    char value[128] = {};
		    const char name[] = "hw.board.type";
		    return c.call(CALL_kenv, {arg::value_of(KENV_GET), arg::in(name, sizeof(name)),
					     arg::out(value, sizeof(value)), arg::value_of(sizeof(value))})
			.error;
	    }},
	{"kenv set",
	    [](libsyscall::conn &c) {
		    const char name[] = "cred.test", value[] = "yes";
		    return c.call(CALL_kenv, {arg::value_of(KENV_SET), arg::in(name, sizeof(name)), arg::in(value, sizeof(value)),
					     arg::value_of(sizeof(value))})
			.error;
	    }},
	{"settimeofday",
	    [](libsyscall::conn &c) {
		    uint8_t tv[8];
		    le32enc(tv, (uint32_t)time(nullptr));
		    le32enc(tv + 4, 0);
		    return c.call(CALL_settimeofday, {arg::in(tv, 8), arg::value_of(0)}).error;
	    }},
	{"clock_settime",
	    [](libsyscall::conn &c) {
		    uint8_t ts[8];
		    le32enc(ts, (uint32_t)time(nullptr));
		    le32enc(ts + 4, 500000000);
		    return c.call(CALL_clock_settime, {arg::value_of(0), arg::in(ts, 8)}).error;
	    }},
};

// Signalling another user's process (init, the superuser's): each case is
// run as uid 1000 and must be refused; one that got through would bring the
// system down.
const privileged_case cross_user_signal_cases[] = {
	{"kill(1, 0)", [](libsyscall::conn &c) { return c.call(CALL_kill, {arg::value_of(1), arg::value_of(0)}).error; }},
	{"kill(1, SIGTERM)",
	    [](libsyscall::conn &c) { return c.call(CALL_kill, {arg::value_of(1), arg::value_of(15)}).error; }},
	{"kill(1, SIGKILL)",
	    [](libsyscall::conn &c) { return c.call(CALL_kill, {arg::value_of(1), arg::value_of(9)}).error; }},
	{"kill(1, SIGUSR1)",
	    [](libsyscall::conn &c) { return c.call(CALL_kill, {arg::value_of(1), arg::value_of(30)}).error; }},
};

} // namespace

TEST(SyscallBridge, SessionsRunAsTheSuperuserUntilTheyGiveItUp)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a session is the superuser only for a root client";
	kernel_on_socket k;
	// The README's example, with the sysctl tool.
	program_run t = sysctl(k, {"kern.shutdown.poweroff_delay=1000"});
	EXPECT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(t.out, "kern.shutdown.poweroff_delay: 5000 -> 1000\n");

	libsyscall::conn c;
	k.connect(c);
	libsyscall::result r = c.call(CALL_getuid, {});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 0u);
	EXPECT_EQ(r.rv1, 0u);
	for (const privileged_case &pc : privileged_cases)
		EXPECT_EQ(pc.run(c), 0) << pc.what << " as root";

	ASSERT_EQ(c.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	r = c.call(CALL_getuid, {});
	EXPECT_EQ(r.rv0, 1000u);
	EXPECT_EQ(r.rv1, 1000u);
	for (const privileged_case &pc : privileged_cases)
		EXPECT_EQ(pc.run(c), SYS_EPERM) << pc.what << " as uid 1000";
	for (const privileged_case &pc : cross_user_signal_cases)
		EXPECT_EQ(pc.run(c), SYS_EPERM) << pc.what;
	// A broadcast reaches nobody: every candidate refuses.
	EXPECT_EQ(c.call(CALL_kill, {arg::value_of((uint32_t)-1), arg::value_of(15)}).error, 3);   // ESRCH
	// No way back.
	EXPECT_EQ(c.call(CALL_setuid, {arg::value_of(0)}).error, SYS_EPERM);

	// Another session starts as the superuser again.
	libsyscall::conn c2;
	k.connect(c2);
	EXPECT_EQ(privileged_cases[0].run(c2), 0);
	t = sysctl(k, {"-n", "kern.shutdown.poweroff_delay"});
	EXPECT_EQ(t.out, "1000\n");
	c.close();
	c2.close();
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(SyscallBridge, SignalsToInitShutDown)
{
	// init shuts down through reboot(2): SIGTERM reboots (build/kernel
	// exits 3), SIGUSR1 halts, SIGUSR2 halts and powers off.
	// The system's signal numbers, not the host's.
	static const struct {
		uint32_t sig;
		int status;
	} cases[] = {{15, 3}, {30, 0}, {31, 0}};
	for (auto &cs : cases) {
		kernel_on_socket k;
		libsyscall::conn c;
		k.connect(c);
		// Nobody a session may signal besides init and the kernel's own.
		EXPECT_EQ(c.call(CALL_kill, {arg::value_of((uint32_t)-1), arg::value_of(0)}).error, 3);   // ESRCH
		EXPECT_EQ(c.call(CALL_kill, {arg::value_of(1), arg::value_of(129)}).error, SYS_EINVAL);
		EXPECT_EQ(c.call(CALL_kill, {arg::value_of(1), arg::value_of(0)}).error, 0);
		c.call(CALL_kill, {arg::value_of(1), arg::value_of(cs.sig)});
		EXPECT_EQ(k.wait_exit(), cs.status) << k.console();
		std::string out = k.console();
		EXPECT_NE(out.find("syncing disks"), std::string::npos) << out;
		EXPECT_EQ(out.find("The operating system has halted.") != std::string::npos, cs.status == 0) << out;
	}
}

namespace {

// A routing socket held open: a session with a descriptor is never given
// up for a new client.
void hold_descriptor(libsyscall::conn &c)
{
	libsyscall::result r = c.call(CALL_socket, {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
}

} // namespace

// Clients over the session limit, with every session holding descriptors,
// are told why, by the library and the tool; slots grow with demand up to
// the limit, and come back as sessions end.
TEST(SyscallBridge, ClientsOverTheLimitHearWhy)
{
	kernel_on_socket k;
	libsyscall::conn watch;
	k.connect(watch);
	hold_descriptor(watch);
	ASSERT_EQ(sysctl_set_int(watch, "debug.sysbridge.max_sessions", 3), 0);
	libsyscall::conn held[2];
	for (auto &c : held) {
		k.connect(c);
		hold_descriptor(c);
	}
	libsyscall::conn over;
	k.connect(over);
	libsyscall::result r = over.call(CALL_getpid, {});
	EXPECT_EQ(r.error, libsyscall::ETRANSPORT);
	EXPECT_EQ(over.close_error(), SYS_EPROCLIM);
	EXPECT_EQ(over.transport_error(), "the kernel refused the session: all 3 session slots are taken by busy "
					  "sessions (in a call, holding descriptors or stopped)");
	program_run t = sysctl(k, {"kern.ostype"});
	EXPECT_NE(t.status, 0);
	EXPECT_NE(t.err.find("all 3 session slots are taken"), std::string::npos) << t.err;

	// A slot given back serves the next client; a higher limit grows them.
	held[0].close();
	EXPECT_EQ(settle(watch, "debug.sysbridge.sessions", 2), 2);
	t = sysctl(k, {"kern.ostype"});
	EXPECT_EQ(t.status, 0) << t.err;
	ASSERT_EQ(sysctl_set_int(watch, "debug.sysbridge.max_sessions", 40), 0);
	std::vector<libsyscall::conn> many(37);
	for (auto &c : many) {
		k.connect(c);
		ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);
	}
	// The tool's session ends after the tool does.
	EXPECT_EQ(settle(watch, "debug.sysbridge.sessions", 39), 39);
	many.clear();
	EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 2), 2);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// Idle sessions and slow senders give their slots back after the idle
// time-out, with a close frame; a call in progress is never cut.
TEST(SyscallBridge, IdleSessionsTimeOut)
{
	kernel_on_socket k;
	libsyscall::conn watch, idle, loris, busy;
	k.connect(watch);
	k.connect(idle);
	k.connect(loris);
	k.connect(busy);
	ASSERT_EQ(idle.call(CALL_getpid, {}).error, 0);
	ASSERT_EQ(busy.call(CALL_getpid, {}).error, 0);
	ASSERT_EQ(sysctl_set_int(watch, "debug.sysbridge.idle_timeout", 1), 0);
	auto t0 = std::chrono::steady_clock::now();
	// A frame that never ends, a byte at a time.
	std::vector<uint8_t> f = request_frame(5, CALL_getpid, {1, 2});
	std::vector<uint8_t> sleep_frame = request_frame(7, CALL_poll, {0, 0, 5000});
	ASSERT_TRUE(busy.send_raw(sleep_frame.data(), sleep_frame.size()));
	bool loris_cut = false;
	for (size_t i = 0; i + 1 < f.size() && !loris_cut; i++) {
		loris_cut = !loris.send_raw(&f[i], 1);
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		struct pollfd p = {loris.fd(), POLLIN, 0};
		loris_cut = loris_cut || poll(&p, 1, 0) > 0;
	}
	sb_close cl;
	ASSERT_TRUE(close_frame_within(loris, 5000, cl));
	EXPECT_EQ(cl.error, SYS_ETIMEDOUT);
	EXPECT_EQ(cl.detail, 1u);
	// Both time-outs run out at about the same moment: the idle session's
	// close may come just after the loris's.
	EXPECT_TRUE(wait_until(5000, [&] {
		struct pollfd p = {idle.fd(), POLLIN, 0};
		return poll(&p, 1, 0) > 0;
	}));
	libsyscall::result r = idle.call(CALL_getpid, {});
	EXPECT_EQ(r.error, libsyscall::ETRANSPORT);
	EXPECT_EQ(idle.close_error(), SYS_ETIMEDOUT);
	EXPECT_EQ(idle.transport_error(), "the kernel closed the session after 1 s without a call");
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4800));

	sb_reply rp;
	std::vector<uint8_t> frame;
	ASSERT_TRUE(reply_within(busy, 10000, rp, frame));
	EXPECT_EQ(rp.seq, 7u);
	EXPECT_EQ(rp.error, 0u);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4800));
	EXPECT_EQ(busy.call(CALL_getpid, {}).error, 0);
	// watch slept through this too; a new one sets the time-out back.
	libsyscall::conn again;
	k.connect(again);
	ASSERT_EQ(sysctl_set_int(again, "debug.sysbridge.idle_timeout", 0), 0);
	EXPECT_EQ(settle(again, "debug.sysbridge.procs", 2), 2);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// 64 clients calling at once, while others connect and vanish, send broken
// frames or leave mid-call: every answer is right, and the bridge goes back
// to idle.
TEST(SyscallBridge, LoadOf64Clients)
{
	kernel_on_socket k;
	libsyscall::conn watch;
	k.connect(watch);
	constexpr int CLIENTS = 64, CALLS = 150;
	std::atomic<int> wrong{0}, done{0};
	std::atomic<bool> stop{false};
	auto t0 = std::chrono::steady_clock::now();
	std::vector<std::thread> th;
	for (int i = 0; i < CLIENTS; i++) {
		th.emplace_back([&] {
			libsyscall::conn c;
			std::string err;
			if (!c.connect(k.sock, err)) {
				wrong++;
				return;
			}
			libsyscall::result first = c.call(CALL_getpid, {});
			if (first.error != 0) {
				wrong++;
				return;
			}
			const uint32_t oid[2] = {1, 1};      // kern.ostype
			for (int n = 0; n < CALLS; n++) {
				switch (n % 4) {
				case 0: {
					char buf[64] = {};
					uint8_t lenw[4] = {64, 0, 0, 0};
					libsyscall::result r = c.call(CALL___sysctl, {arg::in(oid, 8), arg::value_of(2),
						arg::out(buf, 64), arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)});
					if (r.error != 0 || lenw[0] < 2 || strlen(buf) + 1 != lenw[0])
						wrong++;
					break;
				}
				case 1: {
					// A bad address.
					uint8_t lenw[4] = {64, 0, 0, 0};
					libsyscall::result r = c.call(CALL___sysctl, {arg::in(oid, 8), arg::value_of(2),
						arg::value_of(0xdeadbeef), arg::inout(lenw, 4), arg::value_of(0), arg::value_of(0)});
					if (r.error != SYS_EFAULT)
						wrong++;
					break;
				}
				case 2: {
					// A whole frame with a bad version: EINVAL to its number.
					std::vector<uint8_t> f = request_frame(0x1000 + n, CALL_getpid, {});
					f[4] = 9;
					sb_reply rp;
					std::vector<uint8_t> frame;
					if (!c.send_raw(f.data(), f.size()) || !reply_within(c, 20000, rp, frame) ||
					    rp.seq != 0x1000u + n || rp.error != SYS_EINVAL)
						wrong++;
					break;
				}
				default: {
					libsyscall::result r = c.call(CALL_getpid, {});
					if (r.error != 0 || r.rv0 != first.rv0)
						wrong++;
				}
				}
			}
			done++;
		});
	}
	// Others come and go meanwhile: a cut frame, an oversized length word,
	// a call left asleep, a bare connect.
	for (int j = 0; j < 2; j++) {
		th.emplace_back([&, j] {
			for (int n = 0; !stop; n++) {
				libsyscall::conn c;
				std::string err;
				if (!c.connect(k.sock, err))
					continue;
				std::vector<uint8_t> f;
				switch ((n + j) % 4) {
				case 0:
					f = request_frame(1, CALL_getpid, {1, 2, 3});
					f.resize(f.size() - 3);
					break;
				case 1:
					f = request_frame(1, CALL_getpid, {});
					set32(f, 0, 0x7fffffff);
					break;
				case 2:
					f = request_frame(1, CALL_poll, {0, 0, 0xffffffff});
					break;
				default:
					break;
				}
				if (!f.empty())
					(void)c.send_raw(f.data(), f.size());
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		});
	}
	for (int i = 0; i < CLIENTS; i++)
		th[i].join();
	stop = true;
	for (size_t i = CLIENTS; i < th.size(); i++)
		th[i].join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(done.load(), CLIENTS);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
	EXPECT_EQ(settle(watch, "debug.sysbridge.procs", 1), 1);
	EXPECT_EQ(sysctl_int(watch, "debug.sysbridge.sessions"), 1);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

namespace {

// A bare connection that never calls; -1 when it cannot be made.
int bare_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path.c_str());
	if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		close(fd);
		fd = -1;
	}
	return fd;
}

} // namespace

// Idle connections never shut a new client out: with every slot taken the
// longest-idle session gives its slot up, and its client hears why.
TEST(SyscallBridge, IdleConnectionsNeverShutOutANewClient)
{
	kernel_on_socket k;
	libsyscall::conn first;
	k.connect(first);
	ASSERT_EQ(first.call(CALL_getpid, {}).error, 0);
	std::vector<int> idle;
	for (int i = 0; i < 200; i++) {
		int fd = bare_connect(k.sock);
		ASSERT_GE(fd, 0) << i;
		idle.push_back(fd);
	}
	libsyscall::conn c;
	c.use_ring(false);
	k.connect(c);
	std::vector<uint8_t> f = request_frame(9, CALL_getpid, {});
	ASSERT_TRUE(c.send_raw(f.data(), f.size()));
	sb_reply rp;
	std::vector<uint8_t> frame;
	ASSERT_TRUE(reply_within(c, 60000, rp, frame)) << "the new client was not served";
	EXPECT_EQ(rp.seq, 9u);
	EXPECT_EQ(rp.error, 0u);
	program_run t = sysctl(k, {"-n", "kern.ostype"});
	EXPECT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(t.out, "TALVO\n");
	EXPECT_LE(sysctl_int(c, "debug.sysbridge.sessions"), 128);

	// The longest idle went first, with the reason.
	libsyscall::result r = first.call(CALL_getpid, {});
	EXPECT_EQ(r.error, libsyscall::ETRANSPORT);
	EXPECT_EQ(first.close_error(), SYS_ECONNABORTED);
	EXPECT_EQ(first.transport_error(),
	    "the kernel closed the idle session to serve a new client: all 128 session slots were in use");
	for (int fd : idle)
		close(fd);
	EXPECT_EQ(settle(c, "debug.sysbridge.procs", 1), 1);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// A session that is stopped and continued goes on serving its client,
// whether it was idle or asleep in a call, and a call sent while it was
// stopped is answered once it goes on.
TEST(SyscallBridge, StoppedAndContinuedSessionsGoOn)
{
	constexpr uint32_t STOP = 17, CONT = 19;    // the system's numbers
	kernel_on_socket k;
	libsyscall::conn ctl;
	k.connect(ctl);
	for (bool asleep : {false, true}) {
		libsyscall::conn c;
		c.use_ring(false);
		k.connect(c);
		libsyscall::result me = c.call(CALL_getpid, {});
		ASSERT_EQ(me.error, 0);
		std::vector<uint8_t> nap = request_frame(2, CALL_poll, {0, 0, 300});
		if (asleep) {
			ASSERT_TRUE(c.send_raw(nap.data(), nap.size()));
		}
		EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(STOP)}).error, 0);
		std::vector<uint8_t> f = request_frame(3, CALL_getpid, {});
		ASSERT_TRUE(c.send_raw(f.data(), f.size()));
		struct pollfd p = {c.fd(), POLLIN, 0};
		if (!asleep) {
			EXPECT_EQ(poll(&p, 1, 200), 0) << "a stopped session answered";
		}
		EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(CONT)}).error, 0);
		sb_reply rp;
		std::vector<uint8_t> frame;
		if (asleep) {
			ASSERT_TRUE(reply_within(c, 20000, rp, frame)) << "the call never ended";
			EXPECT_EQ(rp.seq, 2u);
			EXPECT_EQ(rp.error, 0u);
		}
		ASSERT_TRUE(reply_within(c, 20000, rp, frame)) << (asleep ? "asleep" : "idle") << ": no answer";
		EXPECT_EQ(rp.seq, 3u);
		EXPECT_EQ(rp.error, 0u);
		EXPECT_EQ(rp.rv0, me.rv0);
		EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
	}
	// A call through the ring while the session is stopped.
	libsyscall::conn r;
	k.connect(r);
	libsyscall::result me = r.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	ASSERT_TRUE(r.ring_active());
	EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(STOP)}).error, 0);
	std::future<libsyscall::result> later = std::async(std::launch::async, [&] { return r.call(CALL_getpid, {}); });
	EXPECT_EQ(later.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
	    << "a stopped session answered";
	EXPECT_EQ(ctl.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(CONT)}).error, 0);
	if (later.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
		ADD_FAILURE() << "the ring call was never answered";
		kill(k.pid, SIGKILL);       // the call then fails and returns
	}
	libsyscall::result got = later.get();
	EXPECT_EQ(got.error, 0);
	EXPECT_EQ(got.rv0, me.rv0);
	r.close();
	EXPECT_EQ(settle(ctl, "debug.sysbridge.procs", 1), 1);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

namespace {

std::string describe(const program_run &r)
{
	return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

} // namespace

// A host user who is not root is that user in the kernel: reads what
// anybody may, is refused privileged writes, and may connect only through
// the socket's group.
TEST(SyscallBridge, HostUsersAreThemselves)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "running a client as another user takes root";
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		GTEST_SKIP() << "no user nobody";
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	if (as_user(uid, gid, [] { return std::string(access(SYSCTL_TOOL.c_str(), X_OK) == 0 ? "yes" : "no"); }) != "yes")
		GTEST_SKIP() << "user nobody cannot run " << SYSCTL_TOOL;
	kernel_on_socket k({"--syscall-socket-group", std::to_string(gid)});
	ASSERT_EQ(chmod(k.dir.c_str(), 0755), 0);
	auto tool = [&](kernel_on_socket &on, std::vector<std::string> args) {
		return as_user(uid, gid, [&] { return describe(sysctl(on, args)); });
	};
	EXPECT_EQ(tool(k, {"-n", "kern.ostype"}), "status 0\nTALVO\n");
	EXPECT_EQ(tool(k, {"kern.shutdown.poweroff_delay=1000"}),
	    "status 1\nsysctl: kern.shutdown.poweroff_delay: Operation not permitted\n");
	std::string ids = as_user(uid, gid, [&] {
		libsyscall::conn c;
		std::string err;
		if (!c.connect(k.sock, err))
			return err;
		libsyscall::result r = c.call(CALL_getuid, {});
		libsyscall::result g = c.call(CALL_getgid, {});
		return std::to_string(r.rv0) + " " + std::to_string(r.rv1) + " " + std::to_string(g.rv0) + " " +
		    std::to_string(g.rv1);
	});
	EXPECT_EQ(ids, std::to_string(uid) + " " + std::to_string(uid) + " " + std::to_string(gid) + " " +
		std::to_string(gid));
	// Root is still the superuser.
	program_run t = sysctl(k, {"kern.shutdown.poweroff_delay=1000"});
	EXPECT_EQ(t.status, 0) << t.err;

	// Outside the socket's group: refused at the socket, and told so.
	kernel_on_socket closed;
	ASSERT_EQ(chmod(closed.dir.c_str(), 0755), 0);
	std::string refused = tool(closed, {"kern.ostype"});
	EXPECT_EQ(refused.rfind("status 1\n", 0), 0u) << refused;
	EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
	EXPECT_NE(refused.find("group"), std::string::npos) << refused;
	EXPECT_EQ(k.stop(), 0) << k.console();
	EXPECT_EQ(closed.stop(), 0) << closed.console();
}

// A session's default actions: a signal that ends a process ends the
// session with the signal as its status (it stayed pending, and the
// kernel then could not stop).
TEST(SyscallBridge, CoreSignalEndsASessionWithItsStatus)
{
	kernel_on_socket k;
	libsyscall::conn killer, victim;
	k.connect(killer);
	k.connect(victim);
	libsyscall::result me = victim.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	uint8_t dfl[SYS_SIGACTION_LEN] = {};
	ASSERT_EQ(victim.call(CALL_sigaction, {arg::value_of(SYS_SIGQUIT), arg::in(dfl, sizeof(dfl)), arg::value_of(0)}).error, 0);
	EXPECT_EQ(killer.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(SYS_SIGQUIT)}).error, 0);
	EXPECT_EQ(victim.call(CALL_getpid, {}).error, libsyscall::EEXITED);
	EXPECT_EQ(victim.exit_status(), (uint32_t)SYS_SIGQUIT);
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// A signal the client gave a handler is taken at the call's return (no
// handler runs in a session): a later sleep sleeps, and the kernel stops.
TEST(SyscallBridge, ACaughtSignalIsTakenAndLaterSleepsSleep)
{
	kernel_on_socket k;
	libsyscall::conn killer, victim;
	k.connect(killer);
	k.connect(victim);
	libsyscall::result me = victim.call(CALL_getpid, {});
	ASSERT_EQ(me.error, 0);
	uint8_t act[SYS_SIGACTION_LEN] = {};
	le32enc(act, 0x1000);
	ASSERT_EQ(victim.call(CALL_sigaction, {arg::value_of(SYS_SIGUSR1), arg::in(act, sizeof(act)), arg::value_of(0)}).error, 0);
	EXPECT_EQ(killer.call(CALL_kill, {arg::value_of(me.rv0), arg::value_of(SYS_SIGUSR1)}).error, 0);
	EXPECT_EQ(victim.call(CALL_getpid, {}).error, 0);
	libsyscall::result slept = victim.call(CALL_poll, {arg::value_of(0), arg::value_of(0), arg::value_of(50)});
	EXPECT_EQ(slept.error, 0);
	EXPECT_EQ(slept.rv0, 0);
	EXPECT_EQ(k.stop(), 0) << k.console();
}
