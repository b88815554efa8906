// Protocol domains: a test family registered at start-up as real families
// are, lookups, run-time registration into spare slots, control events,
// timers, the low-memory drain, and the accept-filter registry.
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

// Family 98 serves in the tests below as the number that no domain has.
constexpr int AF_KTEST = 99;

// What the protocols saw, in order: an event letter and the entry number.
char events[64][8];
// Setting this to 0 is how a test starts a fresh log; old strings stay behind it but are not read.
int nevents;
void *last_ctl_arg;

// Events past the 64th are dropped. The protocol timers also write here whenever they run, so an
// exact comparison needs the reset and the check with no sleep between them.
void note(char what, int entry)
{
	if (nevents < (int)nitems(events))
		snprintf(events[nevents++], sizeof(events[0]), "%c%d", what, entry);
}

// Demands the same count, order and text, so an extra event fails as surely as a missing one.
bool events_are(const char *const *want, int n)
{
	if (nevents != n)
		return false;
	for (int i = 0; i < n; i++)
		if (strcmp(events[i], want[i]) != 0)
			return false;
	return true;
}

int dom_inits;
void ktest_dom_init(void) { dom_inits++; }

// The init, timer and drain hooks get no argument that identifies their entry, so the number is
// built into each function. 0 to 2 are indexes into ktestsw, 10 marks the scratch family and 50
// the protocol registered at run time.
template <int N> void pr_init_n(void) { note('i', N); }
template <int N> void fast_n(void) { note('f', N); }
template <int N> void slow_n(void) { note('s', N); }
template <int N> void drain_n(void) { note('d', N); }
// Keeps the last argument so that a test can see whether it was passed through; the command and
// address are not recorded.
template <int N> void ctl_n(int cmd, struct sockaddr *sa, void *arg)
{
	note('c', N);
	last_ctl_arg = arg;
}

int attach_dgram(struct socket *, int, struct thread *) { return 0; }
int send_dgram(struct socket *, int, struct mbuf *, struct sockaddr *, struct mbuf *, struct thread *) { return 0; }

// Each table is separate and mostly empty because registration fills the gaps in place. This one
// also sets pru_send, to show that a given request is not overwritten.
struct pr_usrreqs dgram_usrreqs = { .pru_attach = attach_dgram, .pru_send = send_dgram };
struct pr_usrreqs raw_usrreqs = { .pru_attach = attach_dgram };
struct pr_usrreqs stream_usrreqs = { .pru_attach = attach_dgram };

} // namespace

// The switch table and the domain point at each other, so one must be declared ahead.
extern struct domain ktestdomain;

// Tests refer to these rows by index, so the order matters. Null hooks shape the expected events:
// row 1 has only a slow timer and row 2 has no slow timer. The two spacers are exactly the room
// that run-time registration has.
static struct protosw ktestsw[] = {
	{ SOCK_DGRAM, &ktestdomain, 1, PR_ATOMIC | PR_ADDR, nullptr, nullptr, ctl_n<0>, nullptr, nullptr,
	    pr_init_n<0>, fast_n<0>, slow_n<0>, drain_n<0>, &dgram_usrreqs },
	{ SOCK_RAW, &ktestdomain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, slow_n<1>, nullptr, &raw_usrreqs },
	{ SOCK_STREAM, &ktestdomain, 6, PR_CONNREQUIRED, nullptr, nullptr, ctl_n<2>, nullptr, nullptr,
	    pr_init_n<2>, fast_n<2>, nullptr, drain_n<2>, &stream_usrreqs },
	{ 0, &ktestdomain, PROTO_SPACER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, &nousrreqs },
	{ 0, &ktestdomain, PROTO_SPACER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, &nousrreqs },
};

// The second pointer is one past the last row, so the spacers are part of the table.
struct domain ktestdomain = { AF_KTEST, "ktest", ktest_dom_init, nullptr, nullptr, nullptr, ktestsw,
	&ktestsw[nitems(ktestsw)], nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(ktest);

namespace {

// A second family, added by the tests themselves.
struct pr_usrreqs scratch_usrreqs = {};
// Row 0 is the raw entry that unknown routing protocols land on. Rows 1 and 2 share type and
// protocol on purpose, to make an unregister ambiguous.
struct protosw scratchsw[] = {
	{ SOCK_RAW, nullptr, 0, 0, nullptr, nullptr, ctl_n<10>, nullptr, nullptr, nullptr, nullptr,
	    nullptr, drain_n<10>, &scratch_usrreqs },
	{ SOCK_DGRAM, nullptr, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, &scratch_usrreqs },
	{ SOCK_DGRAM, nullptr, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, &scratch_usrreqs },
};
// Takes the routing family's number because the protocol lookup treats that family specially.
struct domain scratchdomain = { AF_ROUTE, "scratch", nullptr, nullptr, nullptr, nullptr, scratchsw,
	&scratchsw[nitems(scratchsw)], nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

bool in_domains(const struct domain *d)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		if (dp == d)
			return true;
	return false;
}

// Registers nothing itself; it looks at what start-up left behind.
KTEST(Domain, RegisteredAtStartup)
{
	KT_EXPECT_TRUE(in_domains(&ktestdomain));
	KT_EXPECT_EQ(domain_init_status, 2);
	KT_EXPECT_EQ(dom_inits, 1);
	for (auto &pr : ktestsw)
		KT_EXPECT_TRUE(pr.pr_domain == &ktestdomain);
	// Empty requests got the refusing defaults, given ones stayed.
	KT_EXPECT_TRUE(dgram_usrreqs.pru_attach == attach_dgram);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_send == send_dgram);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_accept == pru_accept_notsupp);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_listen == pru_listen_notsupp);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_sockaddr == pru_sockaddr_notsupp);
	// These four get the generic working versions, not refusals.
	KT_EXPECT_TRUE(dgram_usrreqs.pru_sense == pru_generic.sense);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_sosend == pru_generic.sosend);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_soreceive == pru_generic.soreceive);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_sopoll == pru_generic.sopoll);
	// No default exists for the next four requests, so they stay null after registration.
	KT_EXPECT_TRUE(dgram_usrreqs.pru_abort == nullptr);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_detach == nullptr);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_close == nullptr);
	KT_EXPECT_TRUE(dgram_usrreqs.pru_sosetlabel == nullptr);
	// The refusing versions answer without looking at their arguments, which is why nulls will do
	// here. Spare slots point at this same table.
	KT_EXPECT_EQ(nousrreqs.pru_attach(nullptr, 0, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(nousrreqs.pru_send(nullptr, 0, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(nousrreqs.pru_sopoll(nullptr, 0, nullptr, nullptr), EOPNOTSUPP);
	// The header budget.
	KT_EXPECT_GE(max_linkhdr, 16);
	// Link and protocol headers share the first mbuf of a packet; max_datalen is what they leave
	// of MHLEN.
	KT_EXPECT_EQ(max_hdr, max_linkhdr + max_protohdr);
	KT_EXPECT_EQ(max_datalen, MHLEN - max_hdr);
	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.max_datalen", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, max_datalen);
	KT_EXPECT_TRUE(callout_pending(&pffast_callout));
	KT_EXPECT_TRUE(callout_pending(&pfslow_callout));
}

KTEST(Domain, Lookups)
{
	net_add_domain(&scratchdomain);
	// A new domain goes to the head of the list. The control-event and drain tests count on its
	// entries being called first.
	KT_EXPECT_TRUE(domains == &scratchdomain);
	const struct {
		int family, protocol, type;
		const struct protosw *want;
	} protos[] = {
		{ AF_KTEST, 1, SOCK_DGRAM, &ktestsw[0] },
		{ AF_KTEST, 6, SOCK_STREAM, &ktestsw[2] },
		{ AF_KTEST, 0, SOCK_RAW, &ktestsw[1] },
		{ AF_KTEST, 17, SOCK_RAW, &ktestsw[1] },      // raw falls back to raw protocol 0
		{ AF_KTEST, 17, SOCK_DGRAM, nullptr },
		{ AF_KTEST, 1, SOCK_STREAM, nullptr },
		{ 0, 1, SOCK_DGRAM, nullptr },
		{ 98, 1, SOCK_DGRAM, nullptr },
		{ AF_ROUTE, 4, SOCK_DGRAM, &scratchsw[1] },
		{ AF_ROUTE, 9, SOCK_DGRAM, &scratchsw[0] },     // the routing family takes anything
		{ AF_ROUTE, 9, SOCK_STREAM, &scratchsw[0] },
	};
	for (auto &p : protos) {
		const struct protosw *got = pffindproto(p.family, p.protocol, p.type);
		if (got != p.want)
			ktest_fail(__FILE__, __LINE__, "pffindproto(%d, %d, %d)", p.family, p.protocol, p.type);
	}
	KT_EXPECT_TRUE(pffindtype(AF_KTEST, SOCK_DGRAM) == &ktestsw[0]);
	KT_EXPECT_TRUE(pffindtype(AF_KTEST, SOCK_STREAM) == &ktestsw[2]);
	KT_EXPECT_TRUE(pffindtype(AF_KTEST, SOCK_SEQPACKET) == nullptr);
	// The spacer rows have type 0, so a plain comparison would find one; type 0 must be turned
	// away.
	KT_EXPECT_TRUE(pffindtype(AF_KTEST, 0) == nullptr);
	KT_EXPECT_TRUE(pffindtype(98, SOCK_DGRAM) == nullptr);
}

KTEST(Domain, RegisterIntoSpareSlots)
{
	struct protosw p = { SOCK_DGRAM, nullptr, 50, PR_ATOMIC, nullptr, nullptr, nullptr, nullptr, nullptr,
		pr_init_n<50>, nullptr, nullptr, nullptr, &stream_usrreqs };
	// Each row spoils one thing in a registration that would otherwise succeed. Datagram protocol
	// 1 is refused because row 0 of ktestsw already has it.
	const struct {
		int family;
		int16_t type, protocol;
		bool usrreqs;
		int want;
	} refused[] = {
		{ 0, SOCK_DGRAM, 50, true, EPFNOSUPPORT },
		{ AF_KTEST, 0, 50, true, EPROTOTYPE },
		{ AF_KTEST, SOCK_DGRAM, 0, true, EPROTONOSUPPORT },
		{ AF_KTEST, SOCK_DGRAM, 50, false, ENXIO },
		{ 98, SOCK_DGRAM, 50, true, EPFNOSUPPORT },
		{ AF_KTEST, SOCK_DGRAM, 1, true, EEXIST },
	};
	for (auto &r : refused) {
		// Works on a copy, so p is still intact for the registration that must succeed.
		struct protosw q = p;
		q.pr_type = r.type;
		q.pr_protocol = r.protocol;
		if (!r.usrreqs)
			q.pr_usrreqs = nullptr;
		KT_EXPECT_EQ(pf_proto_register(r.family, &q), r.want);
	}
	nevents = 0;
	KT_EXPECT_EQ(pf_proto_register(AF_KTEST, &p), 0);
	struct protosw *got = pffindproto(AF_KTEST, 50, SOCK_DGRAM);
	// The first spacer is used, and the lookup returns the slot in the table rather than p. Its
	// domain was filled in, as p had none.
	KT_ASSERT_TRUE(got == &ktestsw[3]);
	KT_EXPECT_TRUE(got->pr_domain == &ktestdomain);
	KT_EXPECT_EQ(got->pr_flags, PR_ATOMIC);
	const char *inits[] = { "i50" };
	KT_EXPECT_TRUE(events_are(inits, 1));
	// Reusing p is possible because the slot holds a copy: protocol 50 is still found and
	// unregistered below after p has moved on.
	p.pr_protocol = 51;
	KT_EXPECT_EQ(pf_proto_register(AF_KTEST, &p), 0);
	KT_EXPECT_TRUE(pffindproto(AF_KTEST, 51, SOCK_DGRAM) == &ktestsw[4]);
	// Protocols 50 and 51 hold both spacers, so a third registration has no room.
	p.pr_protocol = 52;
	KT_EXPECT_EQ(pf_proto_register(AF_KTEST, &p), ENOMEM);

	const struct {
		int family, protocol, type, want;
	} unreg[] = {
		{ 0, 50, SOCK_DGRAM, EPFNOSUPPORT },
		{ AF_KTEST, 0, SOCK_DGRAM, EPROTONOSUPPORT },
		{ AF_KTEST, 50, 0, EPROTOTYPE },
		{ 98, 50, SOCK_DGRAM, EPFNOSUPPORT },
		{ AF_KTEST, 50, SOCK_STREAM, EPROTONOSUPPORT },
	};
	// The last row has the right protocol but the wrong type: both must match.
	for (auto &u : unreg)
		KT_EXPECT_EQ(pf_proto_unregister(u.family, u.protocol, u.type), u.want);
	KT_EXPECT_EQ(pf_proto_unregister(AF_KTEST, 50, SOCK_DGRAM), 0);
	// The slot must look like a spacer again, still owned by its domain, or it could not be handed
	// out a second time.
	KT_EXPECT_EQ(ktestsw[3].pr_type, 0);
	KT_EXPECT_EQ(ktestsw[3].pr_protocol, PROTO_SPACER);
	KT_EXPECT_TRUE(ktestsw[3].pr_domain == &ktestdomain);
	KT_EXPECT_TRUE(ktestsw[3].pr_usrreqs == &nousrreqs);
	KT_EXPECT_TRUE(ktestsw[3].pr_init == nullptr);
	KT_EXPECT_TRUE(pffindproto(AF_KTEST, 50, SOCK_DGRAM) == nullptr);
	// The freed slot takes the next registration.
	struct protosw r = p;
	// Protocol 51 still holds slot 4, so slot 3 is the only one this can get.
	r.pr_type = SOCK_RAW;
	r.pr_protocol = 60;
	KT_EXPECT_EQ(pf_proto_register(AF_KTEST, &r), 0);
	KT_EXPECT_TRUE(pffindproto(AF_KTEST, 60, SOCK_RAW) == &ktestsw[3]);

	// Two entries of one pair cannot be told apart.
	net_add_domain(&scratchdomain);
	// Rows 1 and 2 of scratchsw both match, and the call refuses instead of removing the first.
	KT_EXPECT_EQ(pf_proto_unregister(AF_ROUTE, 4, SOCK_DGRAM), EMLINK);
}

KTEST(Domain, ControlEventsAndTimers)
{
	net_add_domain(&scratchdomain);
	struct sockaddr sa = { sizeof(sa), AF_KTEST, {} };
	nevents = 0;
	// Goes to every domain whatever the address's family, so the scratch entry hears it too. Row 1
	// of ktestsw has no control hook and is passed over.
	pfctlinput(3, &sa);
	const char *all[] = { "c10", "c0", "c2" };
	KT_EXPECT_TRUE(events_are(all, 3));
	KT_EXPECT_TRUE(last_ctl_arg == nullptr);

	int token;
	nevents = 0;
	// Unlike pfctlinput, this reaches only the domain of the address's family, so c10 is absent,
	// and it hands the argument on.
	pfctlinput2(3, &sa, &token);
	const char *ours[] = { "c0", "c2" };
	KT_EXPECT_TRUE(events_are(ours, 2));
	KT_EXPECT_TRUE(last_ctl_arg == &token);
	nevents = 0;
	// With no address, or a family nobody registered, there is no domain to tell and no hook runs.
	pfctlinput2(3, nullptr, &token);
	sa.sa_family = 98;
	pfctlinput2(3, &sa, &token);
	KT_EXPECT_EQ(nevents, 0);

	nevents = 0;
	// Called by hand, each timer walks the table in order. Rows without the hook are skipped,
	// hence no f1 or s2.
	pffasttimo(nullptr);
	pfslowtimo(nullptr);
	const char *timers[] = { "f0", "f2", "s0", "s1" };
	KT_EXPECT_TRUE(events_are(timers, 4));

	// On their own they run five and two times a second.
	nevents = 0;
	// In 2.1 seconds a hook run five times a second is called 10 times and one run twice a second
	// 4 times. The extra tenth lets the run due at two seconds finish but is too short for
	// another. The 28 events fit in the log.
	pause("ktest", 2 * hz + hz / 10);
	// Fast and slow runs interleave, so they are counted by name rather than compared as a
	// sequence.
	int n[4] = {};
	const char *names[4] = { "f0", "f2", "s0", "s1" };
	for (int i = 0; i < nevents; i++)
		for (int k = 0; k < 4; k++)
			if (strcmp(events[i], names[k]) == 0)
				n[k]++;
	KT_EXPECT_EQ(n[0], 10);
	KT_EXPECT_EQ(n[1], 10);
	KT_EXPECT_EQ(n[2], 4);
	KT_EXPECT_EQ(n[3], 4);
}

KTEST(Domain, LowMemoryDrainsEveryProtocol)
{
	net_add_domain(&scratchdomain);
	uint32_t drains = mbstat.m_drain;
	nevents = 0;
	typedef void (*lowmem_fn)(void *, int);
	eventhandler_invoke<lowmem_fn>("vm_lowmem", 0);
	// The counter rises once for the whole event, not once per protocol.
	KT_EXPECT_EQ(mbstat.m_drain, drains + 1);
	// Newest domain first, entries in table order; other families may
	// drain too, so only the order of ours is checked.
	int pos10 = -1, pos0 = -1, pos2 = -1;
	for (int i = 0; i < nevents; i++) {
		if (strcmp(events[i], "d10") == 0)
			pos10 = i;
		if (strcmp(events[i], "d0") == 0)
			pos0 = i;
		if (strcmp(events[i], "d2") == 0)
			pos2 = i;
	}
	// A position still at -1 fails the chain: the first must be found and each later one must be
	// greater, so this also proves that all three drained.
	KT_EXPECT_TRUE(pos10 >= 0 && pos0 > pos10 && pos2 > pos0);
}

KTEST(Domain, AddedBeforeInit)
{
	// Remembering the write position first keeps earlier log text out of the search.
	u_int seq = msgbufp->write_seq;
	domain_init_status = 0;
	net_add_domain(&scratchdomain);
	// Put back right after the call so that the rest of the kernel does not see the pretended
	// early state. The early call warns but still adds the domain.
	domain_init_status = 2;
	char got[256];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "WARNING: attempt to net_add_domain(scratch) before domaininit()\n") != nullptr);
	KT_EXPECT_TRUE(domains == &scratchdomain);
}

KTEST_BOOT(Domain, HeaderBudgetExhausted, { nullptr, {}, "net_init_domain: max_datalen < 1" })
{
	// Gives protocol headers everything the link header leaves, so max_hdr equals MHLEN and
	// max_datalen comes out as 0. Adding a domain works the budget out again and panics.
	max_protohdr = MHLEN - max_linkhdr;
	net_add_domain(&scratchdomain);
}

// Accept filters.

void cb_a(struct socket *, void *, int) {}
// Two callbacks with different addresses let a test tell which registration is in force.
void cb_b(struct socket *, void *, int) {}
void *create_b(struct socket *, char *) { return nullptr; }

// The record must come from M_ACCF because a successful accept_filt_add takes it over. After a
// refusal it still belongs to the caller.
struct accept_filter *new_filter(const char *name, void (*cb)(struct socket *, void *, int))
{
	struct accept_filter *f = (struct accept_filter *)malloc(sizeof(*f), M_ACCF, M_WAITOK | M_ZERO);
	strlcpy(f->accf_name, name, sizeof(f->accf_name));
	f->accf_callback = cb;
	return f;
}

KTEST(AcceptFilter, Registry)
{
	struct accept_filter *a = new_filter("accf_data", cb_a);
	KT_EXPECT_EQ(accept_filt_add(a), 0);
	KT_EXPECT_TRUE(accept_filt_get("accf_data") == a);
	// Names match whole: neither a shorter prefix nor a longer name may find the record.
	KT_EXPECT_TRUE(accept_filt_get("accf_dat") == nullptr);
	KT_EXPECT_TRUE(accept_filt_get("accf_datax") == nullptr);
	struct accept_filter *dup = new_filter("accf_data", cb_b);
	KT_EXPECT_EQ(accept_filt_add(dup), EEXIST);
	// The refused record was not taken over, so it is freed here.
	free(dup, M_ACCF);

	KT_EXPECT_EQ(accept_filt_del("accf_none"), ENOENT);
	KT_EXPECT_EQ(accept_filt_del("accf_data"), 0);
	// The record stays for the sockets that hold it.
	KT_EXPECT_TRUE(accept_filt_get("accf_data") == a);
	// A null callback is what marks a deleted filter; the name stays findable.
	KT_EXPECT_TRUE(a->accf_callback == nullptr);

	// Measured before the new record is allocated. Equal use after the add shows that its contents
	// moved into the old record and the new one was freed.
	uint64_t mem = malloc_type_inuse(M_ACCF);
	struct accept_filter *again = new_filter("accf_data", cb_b);
	again->accf_create = create_b;
	KT_EXPECT_EQ(accept_filt_add(again), 0);
	KT_EXPECT_TRUE(accept_filt_get("accf_data") == a);
	KT_EXPECT_TRUE(a->accf_callback == cb_b);
	KT_EXPECT_TRUE(a->accf_create == create_b);
	KT_EXPECT_EQ(malloc_type_inuse(M_ACCF), mem);

	// A full sixteen-character name.
	struct accept_filter *longname = new_filter("", cb_a);
	// Copied without a terminator, which strlcpy would have made room for by dropping the last
	// character. Lookup must therefore stop at sixteen, yet still reject the seventeen-character
	// name below.
	memcpy(longname->accf_name, "0123456789abcdef", 16);
	KT_EXPECT_EQ(accept_filt_add(longname), 0);
	KT_EXPECT_TRUE(accept_filt_get("0123456789abcdef") == longname);
	KT_EXPECT_TRUE(accept_filt_get("0123456789abcdefg") == nullptr);
}

KTEST(AcceptFilter, ModuleEvents)
{
	// Static, like a record inside a module, so it can't be given to the registry to free. Loading
	// registers an allocated copy, hence the different address and the greater memory use.
	static struct accept_filter modrec = { "accf_mod", cb_a, nullptr, nullptr, nullptr };
	uint64_t mem = malloc_type_inuse(M_ACCF);
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &modrec), 0);
	struct accept_filter *reg = accept_filt_get("accf_mod");
	KT_ASSERT_TRUE(reg != nullptr);
	KT_EXPECT_TRUE(reg != &modrec);
	KT_EXPECT_TRUE(reg->accf_callback == cb_a);
	uint64_t loaded = malloc_type_inuse(M_ACCF);
	KT_EXPECT_GT(loaded, mem);
	// Loading a name that is in use is refused without keeping the copy.
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &modrec), EEXIST);
	KT_EXPECT_EQ(malloc_type_inuse(M_ACCF), loaded);

	// Unloading is refused until the sysctl below is set to 1, and the refusal leaves the callback
	// in place.
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_UNLOAD, &modrec), EOPNOTSUPP);
	KT_EXPECT_TRUE(reg->accf_callback == cb_a);
	int one = 1;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.inet.accf.unloadable", nullptr, nullptr, &one,
	    sizeof(one), nullptr, 0), 0);
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_UNLOAD, &modrec), 0);
	KT_EXPECT_TRUE(reg->accf_callback == nullptr);
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_SHUTDOWN, &modrec), 0);
	// 7 is none of the events handled above, and gets the same error as a forbidden unload.
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, 7, &modrec), EOPNOTSUPP);
	// Loaded again, the old record comes back to life.
	KT_EXPECT_EQ(accept_filt_generic_mod_event(nullptr, ACCF_MOD_LOAD, &modrec), 0);
	// The address is unchanged across unload and load, so a pointer held by a socket still refers
	// to the live filter.
	KT_EXPECT_TRUE(accept_filt_get("accf_mod") == reg);
	KT_EXPECT_TRUE(reg->accf_callback == cb_a);
	// Unloading freed nothing and the second load's copy was not kept, so use is back to that of
	// one record.
	KT_EXPECT_EQ(malloc_type_inuse(M_ACCF), loaded);
}

} // namespace
