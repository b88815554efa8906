// The board's USB device as a modem (build/kernel --usb-modem SOCKET): the
// modem class driver attaches it as serial port 0, which becomes the modem
// device umd0 (port type 98, no carrier). A caller on the line (a
// connection to the socket) rings it; it answers and raises the carrier,
// and umd0 has a call. Unanswered by the daemon, the kernel rejects the
// call by dropping DTR and the caller is hung up on; answered over the
// routing socket, the call stays until the caller hangs up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "host/hostif.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

// The far end of the telephone line.
struct caller {
	int fd = -1;
	caller() = default;
	caller &operator=(caller &&o) noexcept
	{
		hang_up();
		fd = o.fd;
		o.fd = -1;
		return *this;
	}
	explicit caller(const std::string &path)
	{
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
		fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~caller() { hang_up(); }
	void hang_up()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	// True once the modem has hung up on us (whatever it sent first is read
	// and dropped).
	bool hung_up_on(int timeout_ms)
	{
		return wait_until(timeout_ms, [&] {
			struct pollfd p = { fd, POLLIN, 0 };
			if (poll(&p, 1, 0) <= 0)
				return false;
			char b[256];
			return recv(fd, b, sizeof(b), MSG_DONTWAIT) == 0;
		}, 20);
	}
};

struct modem_kernel {
	temp_dir dir;
	std::string line = dir.path + "/line";
	kernel_session k{ KERNEL_BIN, { "--usb-modem", line } };

	rtsock_tool::tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return rtsock_tool::run(args);
	}
	std::string umd0()
	{
		rtsock_tool::tool_run r = tool({ "device", "get", "umd0" });
		return r.status == 0 ? r.out : "";
	}
	bool umd0_shows(const char *text, int timeout_ms = 30000)
	{
		return wait_until(timeout_ms, [&] { return umd0().find(text) != std::string::npos; }, 50);
	}
	std::string umd0_index()
	{
		std::string s = umd0();
		size_t at = s.find("index ");
		if (at == std::string::npos)
			return "";
		at += 6;
		return s.substr(at, s.find_first_not_of("0123456789", at) - at);
	}
};

// The modem attached and its first caller. Each test boots its own kernel:
// once a call has ended the kernel configures the modem not to answer by
// itself.
void attached_and_ringing(modem_kernel &m, caller &c)
{
	// Attached through the modem class driver: serial port 0 of type 98.
	ASSERT_TRUE(m.umd0_shows("porttype 98")) << tail_of(m.k.console(), 20);
	EXPECT_NE(m.umd0().find("flags 0x4 "), std::string::npos) << m.umd0();   // no carrier
	EXPECT_NE(m.k.console().find("umodem0: Simulated Modem"), std::string::npos);
	c = caller(m.line);
	ASSERT_GE(c.fd, 0);
	// The modem picks up: the kernel sees the carrier.
	ASSERT_TRUE(m.umd0_shows("flags 0x0 ")) << m.umd0();
}

// Nobody answers for the kernel: having waited for the daemon's word, it
// drops DTR and the modem hangs up on the caller.
TEST(UsbModemLine, AnUnansweredCallIsRejectedByDroppingDtr)
{
	modem_kernel m;
	caller c;
	attached_and_ringing(m, c);
	EXPECT_TRUE(c.hung_up_on(30000));
	EXPECT_TRUE(m.umd0_shows("flags 0x4 ")) << m.umd0();
	EXPECT_NE(m.k.console().find("umd0), No response from DAZU! Rejecting incoming call"), std::string::npos)
	    << tail_of(m.k.console(), 20);
	EXPECT_EQ(m.k.console().find("panic"), std::string::npos);
}

// The daemon answers over the routing socket (type 10, the answer command,
// not a rejection): the call stays up until the caller hangs up, and the
// carrier goes with it.
TEST(UsbModemLine, AnAnsweredCallLastsUntilTheCallerHangsUp)
{
	modem_kernel m;
	caller c;
	attached_and_ringing(m, c);
	std::string idx = m.umd0_index();
	ASSERT_FALSE(idx.empty());
	rtsock_tool::tool_run r = m.tool({ "async", "add", "10", idx, "echo", "2", "data", "00000000" });
	ASSERT_EQ(r.status, 0) << r.err;
	// Past the time the kernel gives the daemon, the call is still up.
	EXPECT_FALSE(c.hung_up_on(6000));
	EXPECT_NE(m.umd0().find("flags 0x0 "), std::string::npos) << m.umd0();
	c.hang_up();
	EXPECT_TRUE(m.umd0_shows("flags 0x4 ")) << m.umd0();
	EXPECT_EQ(m.k.console().find("Rejecting incoming call"), std::string::npos);
	EXPECT_EQ(m.k.console().find("panic"), std::string::npos);
}

// The modem takes the board's one USB port, and a line it can listen on.
TEST(UsbModemLine, RefusedBesideAnotherDeviceOrWithoutASocketItCanListenOn)
{
	temp_dir dir;
	struct {
		std::vector<std::string> args;
		const char *err;
	} cases[] = {
		{ { "--usb-modem", dir.path + "/line", "--usb-loopback" }, "the USB port holds one device" },
		{ { "--usb-modem", dir.path + "/no/such/dir/line" }, "--usb-modem" },
		{ { "--usb-modem", dir.path + "/" + std::string(120, 'x') }, "not a usable socket path" },
	};
	for (auto &c : cases) {
		c.args.push_back("--halt-after-boot");
		kernel_run r = run_kernel(c.args);
		EXPECT_EQ(r.status, HOSTIF_EXIT_USAGE) << c.args[1] << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	}
}

} // namespace
