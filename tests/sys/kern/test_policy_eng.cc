// The policy engine: lists validated and rewritten as they are loaded,
// the expression evaluator's tests and bounds, and the checks of an
// enforced process whose executable carries the lists.
#include <initializer_list>
#include <utility>

#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/malloc.h"
#include "sys/policy_eng.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_testfs.h"
#include "sys/mac.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/kt_bpf.h"

namespace {

// A value under construction.
struct bytes {
	uint8_t d[1024] = {};
	size_t n = 0;
	bytes() = default;
	bytes(size_t len, uint8_t) : n(len) {}
	bytes(std::initializer_list<uint8_t> l) { insert(end(), l); }
	void push_back(uint8_t b)
	{
		if (n < sizeof(d))
			d[n++] = b;
	}
	uint8_t &operator[](size_t i) { return d[i]; }
	size_t size() const { return n; }
	bool empty() const { return n == 0; }
	const uint8_t *data() const { return d; }
	uint8_t *data() { return d; }
	const uint8_t *begin() const { return d; }
	const uint8_t *end() const { return d + n; }
	void insert(const uint8_t *, const uint8_t *from, const uint8_t *to)
	{
		for (const uint8_t *p = from; p < to; p++)
			push_back(*p);
	}
	void insert(const uint8_t *, std::initializer_list<uint8_t> l)
	{
		for (uint8_t b : l)
			push_back(b);
	}
	void insert(const uint8_t *, const char *from, const char *to)
	{
		for (const char *p = from; p < to; p++)
			push_back((uint8_t)*p);
	}
};

void u16(bytes &b, size_t at, uint16_t v)
{
	b[at] = (uint8_t)v;
	b[at + 1] = (uint8_t)(v >> 8);
}
void lit32(bytes &b, int32_t v)
{
	b.push_back(1);
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)((uint32_t)v >> (8 * i)));
}
void lit64(bytes &b, int64_t v)
{
	b.push_back(2);
	for (int i = 0; i < 8; i++)
		b.push_back((uint8_t)((uint64_t)v >> (8 * i)));
}
void var(bytes &b) { b.push_back(253); }
void nested(bytes &b) { b.push_back(0); }

// A limit list of one entry {name, type} whose expression is expr; the
// value starts with the list (the entry at 0).
bytes one_limit(const char *name, uint8_t type, const bytes &expr)
{
	size_t n = strlen(name);
	bytes b(4 + n + 4, 0);
	b[2] = type;
	b[3] = (uint8_t)n;
	memcpy(&b[4], name, n);
	u16(b, 0, (uint16_t)b.size());
	b.insert(b.end(), expr.begin(), expr.end());
	return b;
}

// var > 10 and var < 100, 64-bit or (type 1) 32-bit.
bytes between_10_and_100(uint8_t type = 2)
{
	bytes e = {2};
	for (auto [op, k] : {std::pair<uint8_t, int>{4, 10}, {6, 100}}) {
		nested(e);
		e.push_back(op);
		var(e);
		if (type == 1)
			lit32(e, k);
		else
			lit64(e, k);
	}
	return e;
}

int eval(const bytes &list, int64_t x, uint8_t type = 2)
{
	// Validation rewrites the offset relative to the entry (here the same).
	policy_eng_typed t = {type, x};
	return policy_eng_eval_limit(list.data(), list.size(), 0, &t, POLICY_ENG_EVAL_TEST, nullptr);
}

int64_t bound(const bytes &list, int mode, int *error = nullptr)
{
	policy_eng_typed out = {};
	int e = policy_eng_eval_limit(list.data(), list.size(), 0, nullptr, mode, &out);
	if (error != nullptr)
		*error = e;
	return out.value;
}

// A resource list of one record {path, permissions, one limit}.
bytes resource(const char *path, std::initializer_list<const char *> perms, const char *limit, uint8_t type,
    const bytes &expr)
{
	size_t n = strlen(path);
	bytes b(5 + n, 0);
	b[4] = (uint8_t)n;
	memcpy(&b[5], path, n);
	b.insert(b.end(), {0, 0, 0, 0, 0});   // the terminating record
	u16(b, 2, (uint16_t)b.size());
	for (const char *p : perms) {
		b.push_back((uint8_t)strlen(p));
		b.insert(b.end(), p, p + strlen(p));
	}
	b.push_back(0);
	if (limit != nullptr) {
		u16(b, 0, (uint16_t)b.size());
		bytes l = one_limit(limit, type, expr);
		size_t base = b.size();
		b.insert(b.end(), l.begin(), l.end());
		u16(b, base, (uint16_t)(l.size() - expr.size()));   // from the list's start
	}
	return b;
}

// A capability list of one record, with one limit when limit is set.
bytes capability(const char *name, const char *limit = nullptr, uint8_t type = 0, const bytes &expr = {})
{
	size_t n = strlen(name);
	bytes b(3 + n, 0);
	b[2] = (uint8_t)n;
	memcpy(&b[3], name, n);
	b.insert(b.end(), {0, 0, 0});
	if (limit != nullptr) {
		u16(b, 0, (uint16_t)b.size());
		bytes l = one_limit(limit, type, expr);
		size_t base = b.size();
		b.insert(b.end(), l.begin(), l.end());
		u16(b, base, (uint16_t)(l.size() - expr.size()));
	}
	return b;
}

int convert(int (*fn)(void **, size_t *, int, void **), bytes &b, int kind = FILEASSOC_KIND_FILE)
{
	void *v = malloc(b.size(), M_TEMP, M_WAITOK);
	memcpy(v, b.data(), b.size());
	size_t len = b.size();
	void *release = nullptr;
	int error = fn(&v, &len, kind, &release);
	if (error == 0)
		memcpy(b.data(), v, len);
	free(error == 0 ? v : release, M_TEMP);
	return error;
}

// The test process running an executable that carries the given lists,
// under enforcement.
struct enforced_program {
	struct mount *mp;
	struct vnode *vp, *saved;
	uint32_t saved_key;
	int saved_flags;
	enforced_program(const bytes &caps, const bytes &res)
	{
		vrele(ktfs_make_root(&mp));
		struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "prog", VREG);
		KT_ASSERT_EQ(ktfs_vget(mp, np, 0, &vp), 0);
		KT_ASSERT_EQ(fileassoc_table_add(mp, 4), 0);
		add("capability", caps);
		add("resource", res);
		struct proc *p = curthread->td_proc;
		saved = p->p_textvp;
		saved_key = p->p_textkey;
		saved_flags = p->p_flag2;
		p->p_textvp = vp;
		p->p_textkey = (uint32_t)np->id;
		p->p_flag2 |= PROC_POLICY_ENFORCED;
	}
	void add(const char *name, const bytes &b)
	{
		if (b.empty())
			return;
		void *v = malloc(b.size(), M_TEMP, M_WAITOK);
		memcpy(v, b.data(), b.size());
		KT_ASSERT_EQ(fileassoc_add(vp, fileassoc_lookup_id(name), v, b.size()), 0);
	}
	~enforced_program()
	{
		struct proc *p = curthread->td_proc;
		p->p_textvp = saved;
		p->p_textkey = saved_key;
		p->p_flag2 = saved_flags;
		vrele(vp);
	}
};

} // namespace

KTEST(PolicyEng, TestsAndBoundsOfAnExpression)
{
	bytes l = one_limit("x", 2, between_10_and_100());
	KT_EXPECT_EQ(eval(l, 50), 0);
	KT_EXPECT_EQ(eval(l, 100), EPERM);
	KT_EXPECT_EQ(eval(l, 10), EPERM);
	KT_EXPECT_EQ(eval(l, 11), 0);
	// A value of the other type does not compare.
	KT_EXPECT_EQ(eval(l, 50, 1), EINVAL);
	KT_EXPECT_EQ(bound(l, POLICY_ENG_EVAL_LOW), 11);
	KT_EXPECT_EQ(bound(l, POLICY_ENG_EVAL_HIGH), 99);

	bytes le = {7};
	var(le);
	lit64(le, 8388608);
	KT_EXPECT_EQ(bound(one_limit("stack-size", 2, le), POLICY_ENG_EVAL_HIGH), 8388608);
	bytes ge = {5};
	var(ge);
	lit64(ge, 1024);
	KT_EXPECT_EQ(bound(one_limit("stack-size", 2, ge), POLICY_ENG_EVAL_HIGH), INT64_MIN);
	KT_EXPECT_EQ(bound(one_limit("stack-size", 2, ge), POLICY_ENG_EVAL_LOW), 1024);
	// k > var bounds var from above.
	bytes rev = {4};
	lit32(rev, 7);
	var(rev);
	KT_EXPECT_EQ(bound(one_limit("port", 1, rev), POLICY_ENG_EVAL_HIGH), 6);
	int error = 0;
	bound(one_limit("port", 2, rev), POLICY_ENG_EVAL_HIGH, &error);
	KT_EXPECT_EQ(error, EINVAL);
	// var < (var > 5): the nested comparison is no literal and bounds
	// nothing; its own literal bounds the lowest value.
	bytes inner = {6};
	var(inner);
	nested(inner);
	inner.push_back(4);
	var(inner);
	lit32(inner, 5);
	KT_EXPECT_EQ(bound(one_limit("port", 1, inner), POLICY_ENG_EVAL_HIGH), INT32_MIN);
	KT_EXPECT_EQ(bound(one_limit("port", 1, inner), POLICY_ENG_EVAL_LOW), 6);
}

KTEST(PolicyEng, AnOrAfterAFalseAndYieldsItsSecondOperand)
{
	// or(and(var == 1, var == 1), var == 5): the first is false for 5.
	bytes e = {1};
	nested(e);
	e.push_back(2);
	for (int i = 0; i < 2; i++) {
		nested(e);
		e.push_back(3);
		var(e);
		lit64(e, 1);
	}
	nested(e);
	e.push_back(3);
	var(e);
	lit64(e, 5);
	bytes l = one_limit("x", 2, e);
	KT_EXPECT_EQ(eval(l, 5), 0);
	KT_EXPECT_EQ(eval(l, 6), EPERM);
	// A true first operand makes the or true.
	KT_EXPECT_EQ(eval(l, 1), 0);
}

KTEST(PolicyEng, MalformedByteCodeEndsInAnError)
{
	struct bad {
		const char *what;
		bytes expr;
		int error;
	} cases[] = {
		{"operator 8", {8, 253, 253}, EINVAL},
		{"operand type 9", {3, 9, 253}, EINVAL},
		{"literal cut short", {3, 253, 2, 1, 2}, EFAULT},
		{"no operator", {}, EFAULT},
		{"64-bit result", {3, 253, 253}, 0},
	};
	for (const bad &c : cases) {
		int e = eval(one_limit("x", 2, c.expr), 1);
		if (e != c.error)
			printf("case: %s (%d)\n", c.what, e);
		KT_EXPECT_EQ(e, c.error);
	}
	// Nesting deeper than the evaluator allows is refused.
	bytes deep;
	for (int i = 0; i < 200; i++)
		deep.insert(deep.end(), {2, 0});
	deep.insert(deep.end(), {0, 0});
	KT_EXPECT_EQ(eval(one_limit("x", 2, deep), 1), EINVAL);
}

KTEST(PolicyEng, ListsAreValidatedAndRewrittenAtLoad)
{
	bytes r = resource("/process/memory", {"read", "change", "other"}, "stack-size", 2, between_10_and_100());
	KT_ASSERT_EQ(convert(policy_eng_add_resources, r), 0);
	KT_EXPECT_EQ(r[2] | r[3] << 8, 0x21);
	// Only a file's value is taken.
	bytes again = resource("/process/memory", {"read"}, nullptr, 0, {});
	KT_EXPECT_EQ(convert(policy_eng_add_resources, again, FILEASSOC_KIND_TABLE), EINVAL);

	// A limit offset inside its own record.
	bytes c = capability("bind-low-ports");
	u16(c, 0, 2);
	KT_EXPECT_EQ(convert(policy_eng_add_capabilities, c), EINVAL);
	// A name running past the value, and a list without its end.
	bytes longname = capability("x");
	longname[2] = 40;
	KT_EXPECT_EQ(convert(policy_eng_add_capabilities, longname), EINVAL);
	bytes unended = {0, 0, 1, 'x'};
	KT_EXPECT_EQ(convert(policy_eng_add_capabilities, unended), EINVAL);
	// An expression offset that does not point past the next entry.
	bytes r2 = resource("/process/file", {}, "open", 2, between_10_and_100());
	size_t list = (size_t)(r2[0] | r2[1] << 8);
	u16(r2, list, 4);
	KT_EXPECT_EQ(convert(policy_eng_add_resources, r2), EINVAL);
	bytes empty;
	KT_EXPECT_EQ(convert(policy_eng_add_capabilities, empty), 0);
}

KTEST(PolicyEng, AnEnforcedProcessIsJudgedByItsExecutablesLists)
{
	bytes caps = capability("bind-low-ports");
	bytes res = resource("/process/memory", {"read", "change"}, "stack-size", 2, between_10_and_100());
	{
		enforced_program prog(caps, res);
		struct proc *p = curthread->td_proc;
		KT_EXPECT_EQ(policy_eng_has_capability(p, "bind-low-ports"), 0);
		KT_EXPECT_EQ(policy_eng_has_capability(p, "network-ip-raw-socket"), EPERM);
		KT_EXPECT_EQ(policy_eng_priv_grant(p, PRIV_NETINET_RESERVEDPORT), 0);
		KT_EXPECT_EQ(policy_eng_priv_grant(p, PRIV_NETINET_RESERVEDPORT + 1), EPERM);
		KT_EXPECT_EQ(policy_eng_priv_grant(p, PRIV_NETINET_RAW), EPERM);
		KT_EXPECT_EQ(policy_eng_check_resource_access(p, "/process/memory", 0x21), 0);
		KT_EXPECT_EQ(policy_eng_check_resource_access(p, "/process/memory", 0x03), EPERM);
		KT_EXPECT_EQ(policy_eng_check_resource_access(p, "/net/bpf", 0x01), ENOENT);
		int64_t v = 0;
		KT_EXPECT_EQ(policy_eng_get_process_memory_resource_stack_size_limit_high_value(p, &v), 0);
		KT_EXPECT_EQ(v, 99);
		KT_EXPECT_EQ(policy_eng_get_process_memory_resource_stack_size_limit_low_value(p, &v), 0);
		KT_EXPECT_EQ(v, 11);
		KT_EXPECT_EQ(policy_eng_check_process_memory_resource_stack_size_limit(p, 50), 0);
		KT_EXPECT_EQ(policy_eng_check_process_memory_resource_stack_size_limit(p, 100), EPERM);
		KT_EXPECT_EQ(policy_eng_get_process_memory_resource_data_size_limit_high_value(p, &v), ENOENT);
		KT_EXPECT_EQ(policy_eng_get_bind_low_ports_capability_port_limit_high_value(p, (int32_t *)&v), ENOENT);
		// A requested type other than the limit's.
		int32_t w;
		KT_EXPECT_EQ(policy_eng_get_resource_limit_values(p, "/process/memory", 1, "stack-size", 1, &w, 0), EINVAL);

		// The privilege check asks the engine for an ordinary user.
		struct ucred *old = kt_swap_cred(kt_cred(1001));
		KT_EXPECT_EQ(priv_check(curthread, PRIV_NETINET_RESERVEDPORT), 0);
		KT_EXPECT_EQ(priv_check(curthread, PRIV_NETINET_RAW), EPERM);
		crfree(kt_swap_cred(old));
	}
	struct proc *p = curthread->td_proc;
	if ((p->p_flag2 & PROC_POLICY_ENFORCED) == 0) {
		KT_EXPECT_EQ(policy_eng_has_capability(p, "bind-low-ports"), EOPNOTSUPP);
		KT_EXPECT_EQ(policy_eng_check_resource_access(p, "/process/memory", 1), EOPNOTSUPP);
	}
}

// One limit's getters and check: 11, 99, 50 passing and 100 refused when
// the executable has it (same), else ENOENT from each.
template <typename T>
static void expect_limit(struct proc *p, int (*low)(struct proc *, T *), int (*high)(struct proc *, T *),
    int (*check)(struct proc *, T), bool same)
{
	T v = 0;
	KT_EXPECT_EQ(low(p, &v), same ? 0 : ENOENT);
	if (same)
		KT_EXPECT_EQ(v, (T)11);
	KT_EXPECT_EQ(high(p, &v), same ? 0 : ENOENT);
	if (same)
		KT_EXPECT_EQ(v, (T)99);
	KT_EXPECT_EQ(check(p, 50), same ? 0 : ENOENT);
	KT_EXPECT_EQ(check(p, 100), same ? EPERM : ENOENT);
}

// Every limit the kernel reads has its two getters and its check, each on
// its own record, limit name and type: var > 10 and var < 100 under that
// name gives 11 and 99, passes 50 and refuses 100; the others are absent.
KTEST(PolicyEng, EachLimitHasItsGettersAndItsCheck)
{
	struct limit_case {
		const char *record, *limit;
		bool capability;
		int (*low64)(struct proc *, int64_t *), (*high64)(struct proc *, int64_t *);
		int (*check64)(struct proc *, int64_t);
		int (*low32)(struct proc *, int32_t *), (*high32)(struct proc *, int32_t *);
		int (*check32)(struct proc *, int32_t);
	};
#define L64(rec, lim, fn) \
	{rec, lim, false, policy_eng_get_##fn##_limit_low_value, policy_eng_get_##fn##_limit_high_value, \
	    policy_eng_check_##fn##_limit, nullptr, nullptr, nullptr}
	const limit_case cases[] = {
		L64("/process/cpu", "time", process_cpu_resource_time),
		{"/process/cpu", "priority", false, nullptr, nullptr, nullptr,
		    policy_eng_get_process_cpu_resource_priority_limit_low_value,
		    policy_eng_get_process_cpu_resource_priority_limit_high_value,
		    policy_eng_check_process_cpu_resource_priority_limit},
		L64("/process/memory", "virtual-process-size", process_memory_resource_virtual_process_size),
		L64("/process/memory", "stack-size", process_memory_resource_stack_size),
		L64("/process/memory", "socket-buffers", process_memory_resource_socket_buffers),
		L64("/process/memory", "resident-set-size", process_memory_resource_resident_set_size),
		L64("/process/memory", "locked-in", process_memory_resource_locked_in),
		L64("/process/memory", "data-size", process_memory_resource_data_size),
		L64("/process/file", "core-size", process_file_resource_core_size),
		L64("/process/file", "open", process_file_resource_open),
		L64("/process/file", "size", process_file_resource_size),
		{"bind-low-ports", "port", true, nullptr, nullptr, nullptr,
		    policy_eng_get_bind_low_ports_capability_port_limit_low_value,
		    policy_eng_get_bind_low_ports_capability_port_limit_high_value,
		    policy_eng_check_bind_low_ports_capability_port_limit},
	};
#undef L64
	struct proc *p = curthread->td_proc;
	for (const limit_case &c : cases) {
		uint8_t type = c.low64 != nullptr ? 2 : 1;
		bytes expr = between_10_and_100(type);
		bytes caps = c.capability ? capability(c.record, c.limit, type, expr) : bytes{};
		bytes res = c.capability ? bytes{} : resource(c.record, {"read"}, c.limit, type, expr);
		enforced_program prog(caps, res);
		printf("limit: %s %s\n", c.record, c.limit);
		for (const limit_case &o : cases) {
			bool same = &o == &c;
			if (o.low64 != nullptr)
				expect_limit(p, o.low64, o.high64, o.check64, same);
			else
				expect_limit(p, o.low32, o.high32, o.check32, same);
		}
	}
}

// The capture policy asks the engine for "/net/bpf" when the opener lacks
// the capture privilege. The nodes are the superuser's, mode 0600, so only
// root without the superuser's privileges gets past their mode to show the
// policy's own refusal; a grant marks the credential, which then holds the
// capture privilege and cannot bind to the internal device (media 60)
// without a unit or at units 16383 and 16384.
KTEST(PolicyEng, CaptureOpensNeedTheBpfResourceAndMarkTheCredential)
{
	using namespace ktbpf;
	struct ucred *old = kt_swap_cred(kt_cred(0));
	const int saved_suser = suser_enabled;
	suser_enabled = 0;
	int fd = -1;
	KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd), EACCES);
	KT_EXPECT_EQ(priv_check(curthread, PRIV_BPF), EPERM);
	{
		enforced_program prog(capability("bind-low-ports"), resource("/net/bpf", {"read"}, nullptr, 0, {}));
		// The fixture's root replaced the device file system's: mount it again.
		ktfs_add(prog.mp, ktfs_root_node(prog.mp), "dev", VDIR);
		suser_enabled = saved_suser;
		KT_ASSERT_EQ(kt_nmount({"fstype", "devfs", "fspath", "/dev"}), 0);
		suser_enabled = 0;
		KT_EXPECT_EQ(bpf_open("/dev/bpf0", &fd), EACCES);   // read granted, the open writes too
		KT_ASSERT_EQ(bpf_open("/dev/bpf0", &fd, O_RDONLY | O_NONBLOCK), 0);
		KT_EXPECT_EQ(priv_check(curthread, PRIV_BPF), 0);
		KT_EXPECT_EQ(priv_check(curthread, PRIV_BPF + 1), EPERM);
		char elements[] = "pcap", text[16] = {};
		KT_EXPECT_EQ(mac_externalize_cred_label(curthread->td_ucred->cr_label, elements, text, sizeof(text)), 0);
		KT_EXPECT_STREQ(text, "pcap/1");
		char tiny[6];
		KT_EXPECT_NE(mac_externalize_cred_label(curthread->td_ucred->cr_label, elements, tiny, sizeof(tiny)), 0);
		suser_enabled = saved_suser;
		struct ifd_t *internal = iftest::new_ifd("ktpcap");
		internal->ifd_media.ifm_type = 60;
		internal->ifd_media.ifm_hdrlen = 14;
		KT_ASSERT_EQ(ifd_attach(internal), 0);
		for (uint32_t u : {5u, 16383u, 16384u}) {
			struct ifl_t *l = iftest::new_ifl(u);
			l->ifl_encaps = 14;
			KT_EXPECT_EQ(ifl_attach(internal, l, 0, 1), 0);
		}
		KT_EXPECT_EQ(set_if(fd, "ktpcap"), EPERM);
		KT_EXPECT_EQ(set_if(fd, "ktpcap.16383"), EPERM);
		KT_EXPECT_EQ(set_if(fd, "ktpcap.16384"), EPERM);
		KT_EXPECT_NE(set_if(fd, "ktpcap.5"), EPERM);
		bpf_close(fd);
	}
	suser_enabled = saved_suser;
	// Root with its privileges opens without the engine and stays unmarked.
	crfree(kt_swap_cred(kt_cred(0)));
	KT_ASSERT_EQ(bpf_open("/dev/bpf0", &fd), 0);
	bpf_close(fd);
	suser_enabled = 0;
	KT_EXPECT_EQ(priv_check(curthread, PRIV_BPF), EPERM);
	suser_enabled = saved_suser;
	char elements[] = "pcap", text[16] = {};
	KT_EXPECT_EQ(mac_externalize_cred_label(curthread->td_ucred->cr_label, elements, text, sizeof(text)), 0);
	KT_EXPECT_STREQ(text, "pcap/0");
	crfree(kt_swap_cred(old));
}
