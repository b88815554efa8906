#ifndef _TESTS_E2E_BRIDGE_TTY_H_
#define _TESTS_E2E_BRIDGE_TTY_H_

// One side of a terminal session on build/kernel through the bridge: a
// connection (a process of its own) and one descriptor, with the calls the
// terminal tests make on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

struct tty_side {
	using arg = libsyscall::arg;
	libsyscall::conn c;
	uint32_t fd = ~0u;

	void connect(const std::string &sock)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
	int open(const std::string &path, uint32_t flags)
	{
		libsyscall::result r = c.call(sysabi::CALL_open,
		    {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(flags), arg::value_of(0)});
		if (r.error == 0)
			fd = r.rv0;
		return r.error;
	}
	int write(const std::string &s)
	{
		return c.call(sysabi::CALL_write, {arg::value_of(fd), arg::in(s.data(), (uint32_t)s.size()), arg::value_of((uint32_t)s.size())})
		    .error;
	}
	// A read of up to 256 bytes: the error, the bytes in *out.
	int read(std::string *out)
	{
		char buf[256];
		libsyscall::result r = c.call(sysabi::CALL_read, {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
		out->assign(buf, r.error == 0 ? r.rv0 : 0);
		return r.error;
	}
	std::string take()
	{
		std::string s;
		EXPECT_EQ(read(&s), 0);
		return s;
	}
	int ioctl_void(uint32_t cmd) { return c.call(sysabi::CALL_ioctl, {arg::value_of(fd), arg::value_of(cmd), arg::value_of(0)}).error; }
	int ioctl_int(uint32_t cmd, uint32_t v)
	{
		uint8_t b[4];
		le32enc(b, v);
		return c.call(sysabi::CALL_ioctl, {arg::value_of(fd), arg::value_of(cmd), arg::in(b, 4)}).error;
	}
	// A session ignores every signal: these get their default back but
	// are blocked, so they stay pending for the test to see.
	void hold_signals(std::initializer_list<int> sigs)
	{
		uint8_t dfl[sysabi::SYS_SIGACTION_LEN] = {};
		uint32_t mask = 0;
		for (int sig : sigs) {
			ASSERT_EQ(c.call(sysabi::CALL_sigaction, {arg::value_of(sig), arg::in(dfl, sizeof(dfl)), arg::value_of(0)})
			              .error,
			    0);
			mask |= 1u << (sig - 1);
		}
		uint8_t set[16] = {};
		le32enc(set, mask);
		ASSERT_EQ(c.call(sysabi::CALL_sigprocmask, {arg::value_of(sysabi::SYS_SIG_BLOCK), arg::in(set, 16), arg::value_of(0)})
		              .error,
		    0);
	}
	// The session's pending signals, bit sig - 1.
	uint32_t pending()
	{
		uint8_t set[16] = {};
		EXPECT_EQ(c.call(sysabi::CALL_sigpending, {arg::out(set, sizeof(set))}).error, 0);
		return le32dec(set);
	}
};

inline uint32_t sigbit(int sig) { return 1u << (sig - 1); }


#endif
