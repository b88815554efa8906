// Kernel files as a program sees them on build/kernel: the kernel is file 1,
// its symbols answer kldsym with the address and size binutils read from the
// executable, and kern.function_list names its functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sys/sys/abi/kld.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;

struct nm_symbol {
	uint64_t value = 0, size = 0;
	bool found = false;
};

// The executable's own view of a symbol (nm -S).
nm_symbol nm_lookup(const std::string &mangled)
{
	program_run r = run_program("/usr/bin/nm", {"-S", KERNEL_BIN}, -1, 0, 60000);
	nm_symbol s;
	std::istringstream in(r.out);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string value, size, type, name;
		if (f >> value >> size >> type >> name && name == mangled) {
			s.value = strtoull(value.c_str(), nullptr, 16);
			s.size = strtoull(size.c_str(), nullptr, 16);
			s.found = true;
		}
	}
	return s;
}

// kldsym: the error, the record as the kernel left it.
int kldsym(libsyscall::conn &c, int fileid, int cmd, int32_t version, const char *name, kld_sym_lookup *back)
{
	std::vector<uint8_t> b(sizeof(kld_sym_lookup) + strlen(name) + 1, 0);
	kld_sym_lookup req = {version, SEG0 + (uint32_t)sizeof(kld_sym_lookup), 0x11111111, 0x22222222, 0x33333333,
		0x44444444};
	memcpy(b.data(), &req, sizeof(req));
	memcpy(b.data() + sizeof(req), name, strlen(name) + 1);
	libsyscall::result r = c.call(CALL_kldsym,
	    {arg::value_of((uint32_t)fileid), arg::value_of((uint32_t)cmd), arg::inout(b.data(), (uint32_t)b.size())});
	memcpy(back, b.data(), sizeof(*back));
	return r.error;
}

} // namespace

TEST(KernelFiles, TheKernelIsFileOneAndItsSymbolsAreTheExecutables)
{
	nm_symbol fn = nm_lookup("_Z11if_initnameP5ifd_tPKci");
	ASSERT_TRUE(fn.found);
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;

	libsyscall::result r = c.call(CALL_kldnext, {arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 1u);
	EXPECT_EQ(c.call(CALL_kldnext, {arg::value_of(1)}).rv0, 0u);
	EXPECT_EQ(c.call(CALL_kldnext, {arg::value_of(2)}).error, SYS_ENOENT);
	r = c.call(CALL_kldfind, {arg::in("kernel", 7)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 1u);
	EXPECT_EQ(c.call(CALL_kldfind, {arg::in("nosuch", 7)}).error, SYS_ENOENT);

	kld_file_stat st;
	memset(&st, 0, sizeof(st));
	st.version = sizeof(st);
	ASSERT_EQ(c.call(CALL_kldstat, {arg::value_of(1), arg::inout(&st, sizeof(st))}).error, 0);
	EXPECT_STREQ(st.name, "kernel");
	EXPECT_STREQ(st.pathname, "/kernel");
	EXPECT_EQ(st.id, 1);
	EXPECT_EQ(st.refs, 1);
	st.version = 4;
	EXPECT_EQ(c.call(CALL_kldstat, {arg::value_of(1), arg::inout(&st, sizeof(st))}).error, SYS_EINVAL);

	kld_sym_lookup back;
	ASSERT_EQ(kldsym(c, 0, KLDSYM_LOOKUP, 24, "if_initname", &back), 0);
	EXPECT_EQ(back.symvalue, fn.value);
	EXPECT_EQ(back.symsize, fn.size);
	EXPECT_EQ(back.reserved, 0x11111111u);
	EXPECT_EQ(back.zero, 0u);
	ASSERT_EQ(kldsym(c, 1, KLDSYM_LOOKUP, 24, "if_initname", &back), 0);
	EXPECT_EQ(back.symvalue, fn.value);
	EXPECT_EQ(kldsym(c, 0, KLDSYM_LOOKUP, 24, "no_such_kernel_symbol", &back), SYS_ENOENT);
	EXPECT_EQ(kldsym(c, 3, KLDSYM_LOOKUP, 24, "if_initname", &back), SYS_ENOENT);
	EXPECT_EQ(kldsym(c, 0, KLDSYM_LOOKUP, 20, "if_initname", &back), SYS_EINVAL);
	EXPECT_EQ(kldsym(c, 0, 0, 24, "if_initname", &back), SYS_EINVAL);
	// A name the kernel cannot read.
	kld_sym_lookup bad = {24, 0xfff00000u, 0, 0, 0, 0};
	EXPECT_EQ(c.call(CALL_kldsym, {arg::value_of(0), arg::value_of(KLDSYM_LOOKUP), arg::inout(&bad, sizeof(bad))})
		      .error,
	    SYS_EFAULT);
	// Nothing a program sent stopped the kernel.
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
}

TEST(KernelFiles, FunctionListNamesTheKernelsFunctions)
{
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	int error = 0;
	uint32_t len = bridge_sysctl_get(c, "kern.function_list", nullptr, 0, &error);
	ASSERT_EQ(error, 0);
	ASSERT_GT(len, 2u);
	std::vector<char> buf(len + 4096);
	len = bridge_sysctl_get(c, "kern.function_list", buf.data(), (uint32_t)buf.size(), &error);
	ASSERT_EQ(error, 0);
	ASSERT_GE(len, 2u);
	EXPECT_EQ(buf[len - 1], '\0');
	EXPECT_EQ(buf[len - 2], '\0');
	std::vector<std::string> names;
	for (size_t at = 0; at < len - 1; at += names.back().size() + 1)
		names.emplace_back(buf.data() + at);
	auto has = [&](const char *n) { return std::find(names.begin(), names.end(), n) != names.end(); };
	EXPECT_TRUE(has("if_initname"));
	EXPECT_TRUE(has("sys_kldsym"));
	EXPECT_FALSE(has("linker_kernel_file"));     // an object, not a function
	EXPECT_FALSE(has(""));
	// Too small a buffer is refused, the kernel goes on.
	char small[16];
	bridge_sysctl_get(c, "kern.function_list", small, sizeof(small), &error);
	EXPECT_EQ(error, SYS_ENOMEM);
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
}
