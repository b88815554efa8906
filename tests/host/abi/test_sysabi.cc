// The host world's names and texts of the system's numbers come from the
// kernel's own lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sys/sys/abi/sysabi.h"
#include "tools/libsyscall/libsyscall.h"

TEST(SysAbi, ErrorTextsAsTheSystemPrintsThem)
{
	struct {
		int error;
		const char *text;
	} cases[] = {
		{0, "Undefined error: 0"},
		{libsyscall::SYS_EPERM, "Operation not permitted"},
		{libsyscall::SYS_EAGAIN, "Resource temporarily unavailable"},
		{libsyscall::SYS_EMSGSIZE, "Message too long"},
		{libsyscall::SYS_ENOSYS, "Function not implemented"},
		{libsyscall::SYS_EPROTO, "Protocol error"},
		{93, "Unknown error: 93"},
		{-3, "Unknown error: -3"},
		{libsyscall::ETRANSPORT, "No connection to the kernel"},
		{libsyscall::EEXITED, "The session's process exited"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(libsyscall::strerror(c.error), c.text) << c.error;
}

TEST(SysAbi, ErrorNumbersAreDenseWithDistinctTexts)
{
	// Every number from 1 to the last has a text of its own.
	std::set<std::string> texts;
	int n = 1;
	for (; sysabi::errno_text(n) != nullptr; n++)
		EXPECT_TRUE(texts.insert(sysabi::errno_text(n)).second) << n;
	EXPECT_EQ(n - 1, sysabi::SYS_EPROTO);
	EXPECT_EQ(sysabi::errno_text(0), nullptr);
}

TEST(SysAbi, CallNumbersAndSysctlKinds)
{
	// Numbers the system family has always used, which tools depend on.
	EXPECT_EQ(sysabi::CALL_exit, 1u);
	EXPECT_EQ(sysabi::CALL___sysctl, 202u);
	EXPECT_EQ(sysabi::CALL_clock_settime, 233u);
	EXPECT_EQ(sysabi::CALL_kenv, 390u);
	EXPECT_EQ(sysabi::CTL_MAXNAME, 24);
	EXPECT_EQ(sysabi::CTLTYPE_ULONG & sysabi::CTLTYPE, 8u);
	EXPECT_EQ(sysabi::CTLFLAG_WR, 0x40000000u);
}
