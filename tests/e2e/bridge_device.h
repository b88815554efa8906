// A kernel session with a bridge connection and one control node of /dev
// open: the fixture of the storage tests that talk to a control device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

class BridgeDeviceTest : public ::testing::Test {
protected:
	kernel_session k;
	libsyscall::conn c;

	explicit BridgeDeviceTest(std::vector<std::string> extra = {}, const char *kernel = KERNEL_BIN)
	    : k(kernel, std::move(extra))
	{
	}
	uint32_t ctl = ~0u;

	// Connects and opens /dev/NAME read-write as ctl.
	void connect_and_open(const std::string &name)
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		ASSERT_EQ(open(name, sysabi::SYS_O_RDWR, &ctl), 0) << tail_of(k.console(), 20);
	}

	int open(const std::string &name, int flags, uint32_t *fd)
	{
		using libsyscall::arg;
		std::string path = "/dev/" + name;
		libsyscall::result r = c.call(sysabi::CALL_open,
		    { arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of((uint32_t)flags), arg::value_of(0) });
		if (r.error == 0)
			*fd = r.rv0;
		return r.error;
	}
};
