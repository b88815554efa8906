// Routing-socket filter programs: what the resolver refuses, and what the
// evaluator answers on real records, including the places where a program
// would read past what it may read.
#include "sys/net/dfw/dfw.h"
#include "sys/net/dfw/dfw_image.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/rts_filter_prog.h"

namespace {

// The records the programs run on.
struct objects {
	struct ifd_t ifd;
	struct ifl_t ifl;
	routecb_t rtcb;
	struct rnh_t nh;
	// A route with room for its prefix word.
	union {
		struct rtentry rt;
		uint8_t rt_room[sizeof(struct rtentry) + 16];
	};
};

objects *make_objects()
{
	auto *o = (objects *)malloc(sizeof(objects), M_TEMP, M_WAITOK | M_ZERO);
	o->ifd.ifd_index = 9;
	strlcpy(o->ifd.ifd_name, "ge-0/0/1", sizeof(o->ifd.ifd_name));
	o->ifl.ifl_index = 5;
	o->ifl.ifl_dev = &o->ifd;
	o->rtcb.rtcb_sender_id = 3;
	o->rt.rt_plen = 24;
	const uint8_t p[4] = {192, 0, 2, 0};
	memcpy(o->rt.rt_prefix, p, 4);
	o->nh.rnh_af = 2;
	o->rt.rt_nh = &o->nh;
	o->rt.rt_nhiflist = reinterpret_cast<struct rnh_t *>(&o->ifd); // the word after the link is not part of it
	return o;
}

// Builders of the table's programs; each returns the structure the
// program is resolved for.
const char *ifl_index5(rts_fprog &p)
{
	p.field_eq("ifl_t", "ifl_index", 5);
	return "ifl_t";
}

const char *ifl_index6(rts_fprog &p)
{
	p.field_eq("ifl_t", "ifl_index", 6);
	return "ifl_t";
}

const char *sender3(rts_fprog &p)
{
	p.context();
	p.field("rtcb_sender_id");
	p.op(16);
	p.integer(3);
	p.op(0);
	return "ifl_t";
}

// ifl_dev.ifd_index == n, through the structure field.
const char *dev_index(rts_fprog &p, uint32_t n)
{
	p.structure("ifl_t");
	p.field("ifl_dev");
	p.op(16);
	p.field("ifd_index");
	p.op(16);
	p.integer(n);
	p.op(0);
	return "ifl_t";
}
const char *dev_index9(rts_fprog &p) { return dev_index(p, 9); }
const char *dev_index8(rts_fprog &p) { return dev_index(p, 8); }

const char *dev_name(rts_fprog &p, const char *name, uint32_t op)
{
	p.structure("ifl_t");
	p.field("ifl_dev");
	p.op(16);
	p.field("ifd_name");
	p.op(16);
	p.string(name);
	p.op(op);
	return "ifl_t";
}
const char *name_eq(rts_fprog &p) { return dev_name(p, "ge-0/0/1", 0); }
const char *name_eq_other(rts_fprog &p) { return dev_name(p, "ge-0/0/2", 0); }
const char *name_ne(rts_fprog &p) { return dev_name(p, "ge-0/0/2", 5); }
const char *name_prefix(rts_fprog &p) { return dev_name(p, "ge-", 18); }
const char *name_prefix_longer(rts_fprog &p) { return dev_name(p, "ge-0/0/10", 18); }

// ifl_index == left, then <right>, then the logical operator op; the
// left's last entry skips to the operator when its result is polarity.
const char *logical(rts_fprog &p, uint32_t left, bool right_malformed, uint32_t op, uint32_t polarity)
{
	p.field_eq("ifl_t", "ifl_index", left);
	uint32_t l = p.n - 1;
	if (right_malformed) {
		// A field of another structure than the object's: refused when read.
		p.structure("ifd_t");
		p.field("ifd_index");
		p.op(16);
	} else {
		p.integer(1);
	}
	uint32_t o = p.op(op);
	p.skip(l, o, polarity);
	return "ifl_t";
}
const char *and_false_skips(rts_fprog &p) { return logical(p, 6, true, 14, 0); }
const char *and_true_reads(rts_fprog &p) { return logical(p, 5, true, 14, 0); }
const char *and_true(rts_fprog &p) { return logical(p, 5, false, 14, 0); }
const char *or_true_skips(rts_fprog &p) { return logical(p, 5, true, 15, 1); }

const char *two_results(rts_fprog &p)
{
	p.integer(1);
	p.integer(2);
	return "ifl_t";
}

const char *int_deref(rts_fprog &p)
{
	p.structure("ifl_t");
	p.field("ifl_index");
	p.integer(4);
	p.op(16);
	p.op(14);
	return "ifl_t";
}

const char *text_vs_int(rts_fprog &p)
{
	p.string("ge");
	p.string("ge");
	p.op(6);
	return "ifl_t";
}

const char *overflow(rts_fprog &p)
{
	for (int i = 0; i < 100; i++)
		p.integer(1);
	return "ifl_t";
}

const char *prefix(rts_fprog &p, uint32_t op, uint32_t arg, uint32_t lit)
{
	p.structure("rtentry_t");
	p.field("rt_prefix");
	p.op(16);
	uint8_t b[16] = {192, 0, 2, (uint8_t)lit};
	p.entry(op <= 11 ? RTS_FE_IPV4 : RTS_FE_IPV6, b, op <= 11 ? 4 : 16);
	p.op(op, arg);
	return "rtentry_t";
}
const char *prefix_eq(rts_fprog &p) { return prefix(p, 10, 1, 0); }
const char *prefix_ne(rts_fprog &p) { return prefix(p, 11, 1, 0); }
const char *prefix_other(rts_fprog &p) { return prefix(p, 10, 1, 1); }
const char *prefix_no_arg(rts_fprog &p) { return prefix(p, 10, 0, 0); }
// Four words of a one-word prefix: past the route's bytes.
const char *prefix_v6_long(rts_fprog &p) { return prefix(p, 12, 4, 0); }
const char *prefix_v6_word(rts_fprog &p) { return prefix(p, 12, 1, 0); }

// Through the route's next hop, a link the route keeps as a 32-bit word.
const char *nh_present(rts_fprog &p)
{
	p.structure("rtentry_t");
	p.field("rt_nh");
	p.op(16);
	p.integer(0);
	p.op(5);
	return "rtentry_t";
}
const char *nh_family(rts_fprog &p, uint32_t af)
{
	p.structure("rtentry_t");
	p.field("rt_nh");
	p.op(16);
	p.field("rnh_af");
	p.op(16);
	p.integer(af);
	p.op(0);
	return "rtentry_t";
}
const char *nh_family_inet(rts_fprog &p) { return nh_family(p, 2); }
const char *nh_family_devrt(rts_fprog &p) { return nh_family(p, 57); }

struct eval_case {
	const char *what;
	const char *(*build)(rts_fprog &);
	int object;              // 0: the ifl, 1: the route
	int result;
	bool deep;               // deeper than the compact form keeps: interpreted
};

const eval_case eval_cases[] = {
	{"index matches", ifl_index5, 0, 1},
	{"index differs", ifl_index6, 0, 0},
	{"context is the socket", sender3, 0, 1},
	{"through the device", dev_index9, 0, 1},
	{"through the device, other index", dev_index8, 0, 0},
	{"device name equal", name_eq, 0, 1},
	{"device name differs", name_eq_other, 0, 0},
	{"device name not equal", name_ne, 0, 1},
	{"device name prefix", name_prefix, 0, 1},
	{"device name shorter than prefix", name_prefix_longer, 0, 0},
	{"false and skips the right", and_false_skips, 0, 0},
	{"true and reads the right", and_true_reads, 0, -1},
	{"true and true", and_true, 0, 1},
	{"true or skips the right", or_true_skips, 0, 1},
	{"two results", two_results, 0, -1},
	{"deref of an integer", int_deref, 0, -1},
	{"arithmetic on texts", text_vs_int, 0, -1},
	{"stack overflow", overflow, 0, -1, true},
	{"prefix equal", prefix_eq, 1, 1},
	{"prefix not equal", prefix_ne, 1, 0},
	{"prefix differs", prefix_other, 1, 0},
	{"address compare without argument", prefix_no_arg, 1, -1},
	{"IPv6 compare past the prefix", prefix_v6_long, 1, -1},
	{"IPv6 compare of one word", prefix_v6_word, 1, 1},
	{"the route has a next hop", nh_present, 1, 1},
	{"its next hop's family", nh_family_inet, 1, 1},
	{"another family", nh_family_devrt, 1, 0},
};

// Programs the resolver refuses.
void bad_field(rts_fprog &p) { p.field_eq("ifl_t", "ifl_nosuch", 1); }
void field_without_structure(rts_fprog &p)
{
	p.field("ifl_index");
	p.op(16);
}
void one_text(rts_fprog &p)
{
	p.integer(1);
	p.string("ge");
	p.op(0);
}
void regex_without_text(rts_fprog &p)
{
	p.integer(1);
	p.integer(2);
	p.op(18);
}
void unknown_operator(rts_fprog &p)
{
	p.integer(1);
	p.integer(2);
	p.op(20);
}
void given_position(rts_fprog &p)
{
	// A resolved field whose position the daemon chose.
	p.structure("ifl_t");
	p.word(RTS_FE_U32, 0x1000);
	p.op(16);
}
void unknown_type(rts_fprog &p) { p.word(16, 0); }
void backward_skip(rts_fprog &p)
{
	uint32_t a = p.integer(1);
	uint32_t b = p.integer(1);
	p.op(14);
	p.set_u32(b, 0, (uint32_t)(p.start[a] - p.start[b]));
}
void skip_into_entry(rts_fprog &p)
{
	uint32_t a = p.integer(1);
	p.integer(1);
	p.op(14);
	p.set_u32(a, 0, 8);
}
void skip_past_end(rts_fprog &p)
{
	uint32_t a = p.integer(1);
	p.integer(1);
	p.op(14);
	p.set_u32(a, 0, 4096);
}
void zero_length(rts_fprog &p)
{
	p.integer(1);
	uint32_t z = p.integer(2);
	uint16_t zero = 0;
	__builtin_memcpy(p.b + p.start[z] + 14, &zero, 2);
}
void unterminated_name(rts_fprog &p)
{
	p.structure("ifl_t");
	uint32_t f = p.field("ifl_index");
	// The name's NUL is cut off by a shorter entry length.
	uint16_t len = (uint16_t)(16 + 9);
	__builtin_memcpy(p.b + p.start[f] + 14, &len, 2);
}
void short_integer(rts_fprog &p)
{
	uint32_t i = p.integer(1);
	uint16_t len = 18;
	__builtin_memcpy(p.b + p.start[i] + 14, &len, 2);
}

struct prep_case {
	const char *what;
	void (*build)(rts_fprog &);
	const char *logged;      // console line, or null
};

const prep_case prep_cases[] = {
	{"unknown field", bad_field, "rts_filter_prep_fields error getting ifl_nosuch in ifl_t"},
	{"field without structure", field_without_structure, nullptr},
	{"one text operand", one_text, "Need at least two string operands"},
	{"regex without texts", regex_without_text, "Need string operands for regex"},
	{"unknown operator", unknown_operator, nullptr},
	{"position given", given_position, nullptr},
	{"unknown entry type", unknown_type, nullptr},
	{"backward skip", backward_skip, nullptr},
	{"skip into an entry", skip_into_entry, nullptr},
	{"skip past the end", skip_past_end, nullptr},
	{"zero entry length", zero_length, "error invalid TLV length type 10"},
	{"name without its NUL", unterminated_name, nullptr},
	{"integer without its word", short_integer, nullptr},
};

} // namespace

KTEST(RtsFilter, EvaluatorCases)
{
	objects *o = make_objects();
	for (const eval_case &c : eval_cases) {
		rts_fprog p;
		const char *sname = c.build(p);
		KT_EXPECT_FALSE(p.full);
		struct rts_filter_prog *fp = rts_filter_prep_fields(sname, p.b, p.size());
		KT_EXPECT_TRUE(fp != nullptr);
		if (fp == nullptr) {
			printf("refused: %s\n", c.what);
			continue;
		}
		const void *obj = c.object == 0 ? (const void *)&o->ifl : (const void *)&o->rt;
		// Each program but the deep one has a compact form, and the
		// interpreter agrees.
		int r = rts_filter(obj, fp, &o->rtcb);
		if (r != c.result || (fp->fp_code == nullptr) != c.deep)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(fp->fp_code == nullptr, c.deep);
		KT_EXPECT_EQ(rts_filter_interp(obj, fp, &o->rtcb), c.result);
		rts_filter_prog_free(fp);
	}
	// Without a device the structure field leads nowhere.
	o->ifl.ifl_dev = nullptr;
	rts_fprog p;
	dev_index9(p);
	struct rts_filter_prog *fp = rts_filter_prep_fields("ifl_t", p.b, p.size());
	KT_ASSERT_TRUE(fp != nullptr);
	KT_EXPECT_EQ(rts_filter(&o->ifl, fp, &o->rtcb), -1);
	rts_filter_prog_free(fp);
	free(o, M_TEMP);
}

KTEST(RtsFilter, ResolverRefuses)
{
	for (const prep_case &c : prep_cases) {
		u_int seq = msgbufp->write_seq;
		rts_fprog p;
		c.build(p);
		struct rts_filter_prog *fp = rts_filter_prep_fields("ifl_t", p.b, p.size());
		if (fp != nullptr)
			printf("accepted: %s\n", c.what);
		KT_EXPECT_TRUE(fp == nullptr);
		rts_filter_prog_free(fp);
		if (c.logged != nullptr)
			KT_EXPECT_TRUE(kt_rts_logged(seq, c.logged));
	}
	// A length beyond the bytes given, and a structure no topic has.
	rts_fprog p;
	ifl_index5(p);
	KT_EXPECT_TRUE(rts_filter_prep_fields("ifl_t", p.b, p.size() - 1) == nullptr);
	KT_EXPECT_TRUE(rts_filter_prep_fields("nosuch_t", p.b, p.size()) == nullptr);
}

KTEST(RtsFilter, LongProgramsRefusedAtTheCap)
{
	// Pushes and adds that keep the stack at two: only the entry count
	// decides.
	auto *p = (uint8_t *)malloc(65536, M_TEMP, M_WAITOK | M_ZERO);
	const uint32_t counts[] = {RTS_FILTER_MAX_ENTRIES - 1, RTS_FILTER_MAX_ENTRIES + 1};
	for (uint32_t n : counts) {
		uint32_t off = sizeof(rts_filter_prog_hdr);
		for (uint32_t i = 0; i < n; i++) {
			rts_filter_entry_hdr h = {};
			h.fe_type = i == 0 || i % 2 == 1 ? RTS_FE_INT : RTS_FE_OP;
			h.fe_len = 20;
			uint32_t v = h.fe_type == RTS_FE_INT ? 1 : 6;
			memcpy(p + off, &h, sizeof(h));
			memcpy(p + off + 16, &v, 4);
			off += 32;
		}
		rts_filter_prog_hdr ph = {};
		ph.fph_len = (uint16_t)(off - sizeof(ph));
		memcpy(p, &ph, sizeof(ph));
		struct rts_filter_prog *fp = rts_filter_prep_fields("ifl_t", p, off);
		KT_EXPECT_EQ(fp != nullptr, n < RTS_FILTER_MAX_ENTRIES);
		if (fp != nullptr) {
			struct ifl_t ifl = {};
			KT_EXPECT_EQ(rts_filter(&ifl, fp, nullptr), (int)(n / 2 + 1));
		}
		rts_filter_prog_free(fp);
	}
	free(p, M_TEMP);
}

KTEST(RtsFilter, DeepStacksEvaluateToTheirLimit)
{
	// n ones pushed, then n-1 adds: a stack n deep and 2n-1 entries, on
	// both sides of the short programs' size and of the stack's limit.
	auto *p = (uint8_t *)malloc(16384, M_TEMP, M_WAITOK | M_ZERO);
	const uint32_t depths[] = {1, 16, 17, 33, RTS_FILTER_STACK, RTS_FILTER_STACK + 1};
	for (uint32_t n : depths) {
		uint32_t off = sizeof(rts_filter_prog_hdr);
		for (uint32_t i = 0; i < 2 * n - 1; i++) {
			rts_filter_entry_hdr h = {};
			h.fe_type = i < n ? RTS_FE_INT : RTS_FE_OP;
			h.fe_len = 20;
			uint32_t v = h.fe_type == RTS_FE_INT ? 1 : 6;
			memcpy(p + off, &h, sizeof(h));
			memcpy(p + off + 16, &v, 4);
			off += 32;
		}
		rts_filter_prog_hdr ph = {};
		ph.fph_len = (uint16_t)(off - sizeof(ph));
		memcpy(p, &ph, sizeof(ph));
		struct rts_filter_prog *fp = rts_filter_prep_fields("ifl_t", p, off);
		KT_ASSERT_TRUE(fp != nullptr);
		struct ifl_t ifl = {};
		// Twice: a run leaves nothing behind for the next.
		for (int k = 0; k < 2; k++)
			KT_EXPECT_EQ(rts_filter(&ifl, fp, nullptr), n <= RTS_FILTER_STACK ? (int)n : -1);
		rts_filter_prog_free(fp);
	}
	free(p, M_TEMP);
}

KTEST(RtsFilter, KernelCallersGiveNoPrograms)
{
	struct socket *so = kt_rts_socket();
	struct rts_filter_req req = {};
	req.fr_install = 1ull << 1;
	req.fr_prog[1] = 0x10000000;
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_FILTER, &req, sizeof(req)), EINVAL);
	KT_EXPECT_TRUE(sotortcb(so)->rtcb_filters == nullptr);
	// A topic beyond the last is refused, removal of nothing is fine.
	req.fr_install = 1ull << 60;
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_FILTER, &req, sizeof(req)), EINVAL);
	req.fr_install = 0;
	req.fr_remove = 1ull << 1;
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_FILTER, &req, sizeof(req)), 0);
	soclose(so);
}

// Random programs from tokens over the ifl and the route: whatever is
// accepted evaluates to -1, 0 or a result, the same in the compact form,
// and a good share of them get past the resolver.
KTEST(RtsFilter, RandomProgramsEvaluateWithinBounds)
{
	objects *o = make_objects();
	rng g{0x5eed1234};
	int accepted = 0, compact = 0;
	for (int round = 0; round < 3000; round++) {
		uint8_t t[48];
		uint32_t n = 3 * (1 + g.below(16));
		for (uint32_t i = 0; i < n; i++)
			t[i] = (uint8_t)g.next();
		// Mostly sensible entry types and names.
		for (uint32_t i = 0; i < n; i += 3) {
			static const uint8_t types[] = {RTS_FE_FIELD, RTS_FE_STRUCT, RTS_FE_INT, RTS_FE_OP, RTS_FE_STRING,
				RTS_FE_CONTEXT, RTS_FE_IPV4};
			if (g.below(4) != 0)
				t[i] = types[g.below(sizeof(types))];
			if (g.below(2) != 0)
				t[i + 2] = 0;
		}
		rts_fprog p;
		rts_fprog_tokens(p, t, n);
		bool route = g.below(2) != 0;
		struct rts_filter_prog *fp = rts_filter_prep_fields(route ? "rtentry_t" : "ifl_t", p.b, p.size());
		if (fp == nullptr)
			continue;
		accepted++;
		const void *obj = route ? (const void *)&o->rt : (const void *)&o->ifl;
		int r = rts_filter_interp(obj, fp, &o->rtcb);
		KT_EXPECT_GE(r, -1);
		if (fp->fp_code != nullptr) {
			compact++;
			int fast = rts_filter_code_run(obj, fp, &o->rtcb);
			if (fast != r) {
				printf("compact %d, interpreted %d:\n", fast, r);
				rts_filter_dump(fp);
			}
			KT_EXPECT_EQ(fast, r);
		}
		rts_filter_prog_free(fp);
	}
	KT_EXPECT_GT(accepted, 100);
	// Most accepted programs run in the compact form.
	KT_EXPECT_GT(compact, accepted / 2);
	free(o, M_TEMP);
}

namespace {

// The implicit-filter option from user memory, as a daemon sets it.
int set_implicit(struct socket *so, uint32_t topic, const rts_fprog &p)
{
	uvaddr_t u = kt_umem(sizeof(rts_filter_req) + p.size());
	rts_filter_req req = {};
	req.fr_install = 1ull << topic;
	req.fr_prog[topic] = u + (uint32_t)sizeof(req);
	if (copyout(&req, u, sizeof(req)) != 0 || copyout(p.b, u + sizeof(req), p.size()) != 0)
		return EFAULT;
	struct sockopt sopt = {};
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = AF_ROUTE;
	sopt.sopt_name = ROUTE_IMPLICIT_FILTER;
	sopt.sopt_val = (void *)(uintptr_t)u;
	sopt.sopt_valsize = sizeof(req);
	sopt.sopt_td = curthread;
	return sosetopt(so, &sopt);
}

} // namespace

// The global implicit program suppresses what it selects, only for sockets
// that have the implicit filter on, only while it is enabled; a refused
// program counts as an error and leaves the installed one.
KTEST(RtsFilter, ImplicitFilterForSocketsThatHaveIt)
{
	rts_services.ifilter_supported = 1;
	struct socket *on = kt_rts_socket();
	rts_services.ifilter_supported = 0;
	struct socket *off = kt_rts_socket();
	KT_ASSERT_TRUE(sotortcb(on)->rtcb_opts & RTCB_OPT_IFILTER);
	rts_fprog p;
	p.field_eq("rtb_t", "rtb_id", 7);
	KT_ASSERT_EQ(set_implicit(on, 13, p), 0);
	KT_EXPECT_TRUE(rts_ifilter_installed_msk1 & 1u << 13);
	struct rtb t7 = {}, t8 = {};
	t7.rtb_id = 7;
	t8.rtb_id = 8;
	rts_ifilter_enable = 0;
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(on), &t7, 13), 0);
	rts_ifilter_enable = 1;
	int checks = rts_ifilter_checks, passes = rts_ifilter_filter_passes;
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(on), &t7, 13), 1);
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(on), &t8, 13), 0);
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(off), &t7, 13), 0);
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(on), &t7, 1), 0);
	KT_EXPECT_EQ(rts_ifilter_checks, checks + 2);
	KT_EXPECT_EQ(rts_ifilter_filter_passes, passes + 1);

	int errors = rts_ifilter_errors;
	rts_fprog bad;
	bad.field_eq("rtb_t", "rtb_nosuch", 7);
	KT_EXPECT_EQ(set_implicit(on, 13, bad), EINVAL);
	KT_EXPECT_EQ(rts_ifilter_errors, errors + 1);
	KT_EXPECT_EQ(rts_rtcb_implicit_filter_check(sotortcb(on), &t7, 13), 1);
	soclose(on);
	soclose(off);
}

// Subscriptions given with a filter request meet the privilege check of the
// flags option.
KTEST(RtsFilter, FilterRequestSubscribesOnlyWhatTheSocketMay)
{
	kt_as_cred as(1000);
	struct socket *so = kt_rts_socket();
	struct rts_filter_req req = {};
	req.fr_flags = 1ull << 53;
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_FILTER, &req, sizeof(req)), EPERM);
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[53]));
	req.fr_flags = 1ull << 13;
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_FILTER, &req, sizeof(req)), 0);
	KT_EXPECT_FALSE(LIST_EMPTY(&rts_topics[13]));
	soclose(so);
}

namespace {

// One of the status dumps, as text.
const char *ifilter_dump(const char *name)
{
	static char buf[4096];
	size_t len = sizeof(buf) - 1, out = 0;
	memset(buf, 0, sizeof(buf));
	if (kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, &out, 0) != 0)
		return "";
	return buf;
}

} // namespace

// The status dumps list the test's process once on the side its sockets
// are on, however many sockets it has there, and say so when a side has
// nobody.
KTEST(RtsFilter, StatusDumpsListDaemonsByImplicitFilter)
{
	rts_services.ifilter_supported = 1;
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket();
	rts_services.ifilter_supported = 0;
	char want[64];
	snprintf(want, sizeof(want), "%-20s   %-10d\n", curthread->td_proc->p_comm, (int)curthread->td_proc->p_pid);
	const char *on = ifilter_dump("net.rtcb_ifilter_on");
	KT_EXPECT_TRUE(strstr(on, "DAEMONS WITH IMPLICIT FILTER ON\n\nPROCESS NAME           PID\n"
				  "--------------------   ----------\n") == on);
	const char *line = strstr(on, want);
	KT_EXPECT_TRUE(line != nullptr);
	KT_EXPECT_TRUE(line != nullptr && strstr(line + 1, want) == nullptr);
	soclose(a);
	soclose(b);
	struct socket *c = kt_rts_socket();
	const char *off = ifilter_dump("net.rtcb_ifilter_off");
	KT_EXPECT_TRUE(strstr(off, "DAEMONS WITH IMPLICIT FILTER OFF\n") == off);
	KT_EXPECT_TRUE(strstr(off, want) != nullptr);
	soclose(c);
}

// The debugging dump of a resolved program: each entry at its byte offset
// with its resolved form, the skips as byte distances, the end.
KTEST(RtsFilter, DumpShowsEachEntryAsResolved)
{
	rts_fprog p;
	uint32_t s = p.structure("gencfg_t");
	p.field("gencfg_major_type");
	p.op(16);
	p.integer(8);
	uint32_t eq = p.op(0);
	p.skip(s, eq, 1);
	p.op(12, 1);
	struct rts_filter_prog *prog = rts_filter_prep_fields("gencfg_t", p.b, p.size());
	KT_ASSERT_TRUE(prog != nullptr);
	u_int seq = msgbufp->write_seq;
	rts_filter_dump(prog);
	char out[1024], want[1024];
	console_since(seq, out, sizeof(out));
	snprintf(want, sizeof(want),
	    "@offset=0: STRUCT: gencfg_t\nSkip offset to parent=144 polarity=1\n"
	    "@offset=32: FIELD OFFSET: %d,2\n"
	    "@offset=80: OPERATOR 16\nOperator is struct deref rvalue\n"
	    "@offset=112: INT 8\n"
	    "@offset=144: OPERATOR 0\nOperator is ==\n"
	    "@offset=176: OPERATOR 12\nOperator is Unknown op!\n"
	    "@end=208\n",
	    (int)offsetof(gencfg_t, gc_major));
	KT_EXPECT_STREQ(out, want);
	rts_filter_prog_free(prog);
}

namespace {

// The records of the field table's other structures.
struct more_objects {
	struct dfw_filter dfw;
	struct dph dph;
	struct rnh_indr_t indr;
	struct rnh_t fwd, plain;
	routecb_t rtcb;
	struct rts_policy_t policy;
	gencfg_t gencfg;
};

struct table_case {
	const char *what;
	const char *sname;
	void (*build)(rts_fprog &);
	const void *(*object)(const more_objects *);
	int result;
};

// s.f1 then .f2, compared with v
void chain(rts_fprog &p, bool context, const char *s, const char *f1, const char *f2, uint32_t v)
{
	if (context)
		p.context();
	else
		p.structure(s);
	p.field(f1);
	p.op(16);
	p.field(f2);
	p.op(16);
	p.integer(v);
	p.op(0);
}

const void *the_dfw(const more_objects *o) { return &o->dfw; }
const void *the_indirect(const more_objects *o) { return &o->indr.rnhi_nh; }
const void *the_plain(const more_objects *o) { return &o->plain; }
const void *the_gencfg(const more_objects *o) { return &o->gencfg; }

const table_case table_cases[] = {
	{"the filter's program header", "dfw_t",
	    [](rts_fprog &p) { chain(p, false, "dfw_t", "dfw_dph", "dph_flavor", 2); }, the_dfw, 1},
	{"its flags", "dfw_t", [](rts_fprog &p) { chain(p, false, "dfw_t", "dfw_dph", "dph_flags", 0x10); }, the_dfw, 1},
	{"the filter's family", "dfw_t", [](rts_fprog &p) { p.field_eq("dfw_t", "dfw_af", 2); }, the_dfw, 1},
	{"an indirect next hop's forwarding one", "rnh_t",
	    [](rts_fprog &p) { chain(p, false, "rnh_t", "rnhi_nhs", "rnh_af", 10); }, the_indirect, 1},
	{"another kind has none", "rnh_t", [](rts_fprog &p) { p.field_eq("rnh_t", "rnhi_nhs", 0); }, the_plain, 1},
	{"so reading through it fails", "rnh_t",
	    [](rts_fprog &p) { chain(p, false, "rnh_t", "rnhi_nhs", "rnh_af", 10); }, the_plain, -1},
	{"the socket's routes, as rts_stats", "rnh_t",
	    [](rts_fprog &p) { chain(p, true, nullptr, "rts_stats", "route_count", 3); }, the_plain, 1},
	{"its device, as rts_proc", "rnh_t", [](rts_fprog &p) { chain(p, true, nullptr, "rts_proc", "dev_id", 4); },
	    the_plain, 1},
	// The structure entry pushes the object, which is no policy state.
	{"rts_proc_t named over another object", "rnh_t",
	    [](rts_fprog &p) { p.field_eq("rts_proc_t", "dev_id", 4); }, the_plain, -1},
	{"a configuration blob's length", "gencfg_t", [](rts_fprog &p) { p.field_eq("gencfg_t", "gencfg_blob_len", 77); },
	    the_gencfg, 1},
};

} // namespace

// The structures beyond interfaces and routes: firewall filters and their
// program header, an indirect next hop's forwarding next hop (read only of
// indirect ones), the socket's policy state by both its names, blobs.
KTEST(RtsFilter, FieldTableStructures)
{
	auto *o = (more_objects *)malloc(sizeof(more_objects), M_TEMP, M_WAITOK | M_ZERO);
	o->dph.dph_target = 2;
	o->dph.dph_flags = 0x10;
	o->dfw.image = &o->dph;
	o->dfw.family = 2;
	o->indr.rnhi_nh.rnh_type = RNH_INDR;
	o->indr.rnhi_fwdnh = &o->fwd;
	o->fwd.rnh_af = 10;
	o->plain.rnh_type = 2;
	o->policy.route_count = 3;
	o->policy.dev_id = 4;
	o->rtcb.rtcb_policy = &o->policy;
	o->gencfg.gc_bloblen = 77;
	KT_EXPECT_STREQ(rts_base_struct_name(15), "dfw_t");
	for (const table_case &c : table_cases) {
		rts_fprog p;
		c.build(p);
		struct rts_filter_prog *fp = rts_filter_prep_fields(c.sname, p.b, p.size());
		KT_EXPECT_TRUE(fp != nullptr);
		if (fp == nullptr) {
			printf("refused: %s\n", c.what);
			continue;
		}
		int r = rts_filter(c.object(o), fp, &o->rtcb);
		if (r != c.result)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(rts_filter_interp(c.object(o), fp, &o->rtcb), c.result);
		rts_filter_prog_free(fp);
	}
	// A field after an integer field is looked up in the integer's kind.
	u_int seq = msgbufp->write_seq;
	rts_fprog p;
	p.structure("rtb_t");
	p.field("rtb_id");
	p.field("rtb_af");
	KT_EXPECT_TRUE(rts_filter_prep_fields("rtb_t", p.b, p.size()) == nullptr);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_filter_prep_fields error getting rtb_af in u_int16_t"));
	free(o, M_TEMP);
}
