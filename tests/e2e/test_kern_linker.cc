// Kernel files as a program sees them on build/kernel: the kernel is file 1,
// its symbols answer kldsym with the address and size binutils read from the
// executable, and kern.function_list names its functions; its modules are
// listed, found and statted through the module calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sys/sys/abi/kld.h"
#include "sys/sys/abi/module.h"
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

// The symbol block saved beside the executable when it is linked stands
// for that executable only: one of another build, or a damaged one, is
// passed over for the executable's own table, and lookups still give the
// executable's addresses.
TEST(KernelFiles, ASavedSymbolBlockNotTheExecutablesIsPassedOver)
{
	nm_symbol fn = nm_lookup("_Z11if_initnameP5ifd_tPKci");
	ASSERT_TRUE(fn.found);
	std::string foreign = std::string(KERNEL_KTESTDOM_BIN) + ".ksyms";
	struct {
		const char *what;
		std::string command;   // makes dir/kernel.ksyms
	} cases[] = {
		{"another executable's", "cp " + foreign + " kernel.ksyms"},
		{"cut short", "head -c 100000 " + std::string(KERNEL_BIN) + ".ksyms > kernel.ksyms"},
		{"no block at all", "head -c 4096 /dev/urandom > kernel.ksyms"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		temp_dir dir{"ksyms"};
		std::string sh = "cd " + dir.path + " && cp " + KERNEL_BIN + " kernel && " + tc.command;
		ASSERT_EQ(system(sh.c_str()), 0);
		// The copy has no root image beside it: the build's.
		kernel_session k{(dir.path + "/kernel").c_str(), {"--root-image", std::string(BUILD_DIR) + "/root.img"}};
		libsyscall::conn c;
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		kld_sym_lookup back;
		ASSERT_EQ(kldsym(c, 0, KLDSYM_LOOKUP, 24, "if_initname", &back), 0);
		EXPECT_EQ(back.symvalue, fn.value);
		EXPECT_EQ(back.symsize, fn.size);
	}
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

namespace {

// modstat: the error, the record as the kernel left it.
int modstat(libsyscall::conn &c, uint32_t id, int32_t version, module_stat *st)
{
	memset(st, 0, sizeof(*st));
	st->version = version;
	return c.call(CALL_modstat, {arg::value_of(id), arg::inout(st, sizeof(*st))}).error;
}

} // namespace

TEST(KernelModuleCalls, ListedFoundAndStattedThroughTheCalls)
{
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;

	// Every module of the kernel, in registration order: all belong to the
	// kernel file, whose first module kldfirstmod names.
	libsyscall::result r = c.call(CALL_modnext, {arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	uint32_t first = r.rv0;
	r = c.call(CALL_kldfirstmod, {arg::value_of(1)});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, first);
	std::vector<std::string> names;
	std::vector<uint32_t> ids;
	for (uint32_t id = first; id != 0 && ids.size() < 1000;) {
		module_stat st;
		ASSERT_EQ(modstat(c, id, 48, &st), 0);
		EXPECT_EQ(st.id, (int32_t)id);
		EXPECT_EQ(st.refs, 1);
		names.emplace_back(st.name, strnlen(st.name, sizeof(st.name)));
		ids.push_back(id);
		r = c.call(CALL_modfnext, {arg::value_of(id)});
		ASSERT_EQ(r.error, 0);
		uint32_t fnext = r.rv0;
		r = c.call(CALL_modnext, {arg::value_of(id)});
		ASSERT_EQ(r.error, 0);
		EXPECT_EQ(r.rv0, fnext);
		id = r.rv0;
	}
	EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
	for (const char *want : {"rt_pfe", "ifpfed_eth", "if_pfe_demux", "if_vlan", "peer_pic", "resync_pfe",
		 "resync_re", "peertype_pfe_relay", "peertype_pic_relay", "bmeb_kernel", "devrt kernel", "if_dsc",
		 "if_loop", "platform"}) {
		auto at = std::find(names.begin(), names.end(), want);
		ASSERT_NE(at, names.end()) << want;
		r = c.call(CALL_modfind, {arg::in(want, (uint32_t)strlen(want) + 1)});
		EXPECT_EQ(r.error, 0) << want;
		EXPECT_EQ(r.rv0, ids[at - names.begin()]) << want;
	}

	// The short record leaves the specific word as the caller wrote it.
	module_stat st;
	memset(&st, 0x5c, sizeof(st));
	st.version = 44;
	ASSERT_EQ(c.call(CALL_modstat, {arg::value_of(first), arg::inout(&st, sizeof(st))}).error, 0);
	EXPECT_EQ(st.data, 0x5c5c5c5c);
	EXPECT_EQ(st.id, (int32_t)first);

	// Refusals.
	uint32_t past = ids.back() + 1;
	EXPECT_EQ(c.call(CALL_modnext, {arg::value_of(past)}).error, SYS_ENOENT);
	EXPECT_EQ(c.call(CALL_modfnext, {arg::value_of(past)}).error, SYS_ENOENT);
	EXPECT_EQ(modstat(c, past, 48, &st), SYS_ENOENT);
	EXPECT_EQ(c.call(CALL_kldfirstmod, {arg::value_of(2)}).error, SYS_ENOENT);
	for (int32_t version : {40, 0, 49, 2068}) {
		memset(&st, 0x11, sizeof(st));
		st.version = version;
		module_stat before = st;
		EXPECT_EQ(c.call(CALL_modstat, {arg::value_of(first), arg::inout(&st, sizeof(st))}).error, SYS_EINVAL)
		    << version;
		EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0) << version;
	}
	EXPECT_EQ(c.call(CALL_modfind, {arg::in("nosuch", 7)}).error, SYS_ENOENT);
	EXPECT_EQ(c.call(CALL_modfind, {arg::in("RT_PFE", 7)}).error, SYS_ENOENT);
	const char longname[] = "a_name_longer_than_thirty_two_bytes";
	EXPECT_EQ(c.call(CALL_modfind, {arg::in(longname, sizeof(longname))}).error, SYS_ENAMETOOLONG);
	EXPECT_EQ(c.call(CALL_modfind, {arg::value_of(0xfff00000u)}).error, SYS_EFAULT);
	EXPECT_EQ(c.call(CALL_modstat, {arg::value_of(first), arg::value_of(0xfff00000u)}).error, SYS_EFAULT);
	// Nothing a program sent stopped the kernel.
	EXPECT_EQ(c.call(CALL_getpid, {}).error, 0);
}
