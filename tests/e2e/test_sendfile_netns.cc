// sendfile(2) of build/kernel, driven through the system-call bridge, to a
// Linux TCP peer in a namespace the test makes and removes: a file of the
// root image from an offset, with a count and to its end, and Linux gets
// exactly the file's bytes (SHA-256 at both ends); every page mapping is
// given back once the peer has acknowledged it all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace sendfile_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

// The bytes of a file of the kernel's root, read through the bridge.
std::vector<uint8_t> kernel_file(libsyscall::conn &c, const char *path, int *fd)
{
	std::vector<uint8_t> got;
	libsyscall::result r = c.call(CALL_open, {arg::in(path, (uint32_t)strlen(path) + 1),
						  arg::value_of((uint32_t)SYS_O_RDONLY), arg::value_of(0)});
	*fd = r.error != 0 ? -1 : (int)r.rv0;
	if (*fd < 0)
		return got;
	uint8_t buf[32768];
	int64_t at = 0;
	for (;;) {
		libsyscall::result n = c.call(CALL_pread, {arg::value_of((uint32_t)*fd), arg::out(buf, sizeof(buf)),
							   arg::value_of(sizeof(buf)), arg::value_of(0),
							   arg::value_of((uint32_t)at), arg::value_of((uint32_t)(at >> 32))});
		if (n.error != 0 || n.rv0 == 0)
			return got;
		got.insert(got.end(), buf, buf + n.rv0);
		at += n.rv0;
	}
}

int sendfile(libsyscall::conn &c, int fd, int s, int64_t off, uint32_t count, uint64_t *sent)
{
	return c.call(CALL_sendfile, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)s),
					     arg::value_of((uint32_t)off), arg::value_of((uint32_t)((uint64_t)off >> 32)),
					     arg::value_of(count), arg::value_of(0), arg::out(sent, 8), arg::value_of(0)})
	    .error;
}

std::string sha256_of(const temp_dir &tmp, const uint8_t *p, size_t n)
{
	std::string path = tmp.path + "/sha-input";
	{
		std::ofstream f(path, std::ios::binary);
		f.write(reinterpret_cast<const char *>(p), (std::streamsize)n);
	}
	std::string out = run_out("sha256sum " + path);
	return out.substr(0, out.find(' '));
}

int sysctl_int(inet_peer &p, const char *name)
{
	int32_t v = -1;
	EXPECT_EQ(tnpe2e::get(p.c, name, v), 0) << name;
	return v;
}

} // namespace sendfile_netns_test

using namespace sendfile_netns_test;

TEST(SendfileNetns, LinuxGetsTheFilesBytes)
{
	INET_PEER_UP(p);
	int f = -1;
	std::vector<uint8_t> file = kernel_file(p.c, "/usr/tests/runner", &f);
	ASSERT_GE(f, 0);
	ASSERT_GT(file.size(), 3u * 4096) << "a file of several pages";
	struct piece {
		int64_t off;
		uint32_t count;   // 0: to the end
	};
	const piece pieces[] = {{0, 0}, {100, 5000}, {4096 * 2 + 7, 0}, {(int64_t)file.size() - 10, 0}};
	int port = 7100;
	for (const piece &pc : pieces) {
		SCOPED_TRACE("offset " + std::to_string(pc.off) + " count " + std::to_string(pc.count));
		size_t want = pc.count != 0 ? pc.count : file.size() - (size_t)pc.off;
		inet_netns::bg_script peer(p, "tcp_peer.py", "serve 192.0.2.2 " + std::to_string(port) + " 0 51");
		ASSERT_EQ(peer.line(), "ready");
		int s = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_GE(s, 0);
		ASSERT_EQ(so_connect(p.c, s, sin_of("192.0.2.2", (uint16_t)port)), 0) << slurp(p.console);
		uint64_t sent = 0;
		EXPECT_EQ(sendfile(p.c, f, s, pc.off, pc.count, &sent), 0);
		EXPECT_EQ(sent, want);
		ASSERT_EQ(so_shutdown(p.c, s, 1), 0);
		uint8_t b[64];
		EXPECT_EQ(so_read(p.c, s, b, sizeof(b)), 0) << "Linux's end of the stream";
		std::istringstream in(peer.line());
		std::string w1, sha, err;
		size_t got = 0;
		in >> w1 >> got >> sha >> err;
		EXPECT_EQ(err, "eof");
		EXPECT_EQ(got, want);
		EXPECT_EQ(sha, sha256_of(p.tmp, file.data() + pc.off, want));
		so_close(p.c, s);
		port++;
	}
	// The peer acknowledged everything: no page is lent any more.
	int used = -1;
	for (int i = 0; i < 500 && (used = sysctl_int(p, "kern.ipc.nsfbufsused")) != 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(used, 0);
	EXPECT_GT(sysctl_int(p, "kern.ipc.nsfbufspeak"), 0);
	so_close(p.c, f);
}
