// The user-space PPP state of a unit: which units are PPP units, the ready
// flags and magic numbers of a unit with and without its record, the option
// records' lifetimes and string replacement, destination profiles, the
// opaque state stores with records the daemon got wrong, and the NCP state
// bytes by family and by cross-connect protocol.
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

// Builds PPP units by hand on a device of their own, calls the uppp_* functions on them directly,
// and checks return codes and the fields of the record that uppp_ifl_attach gives a unit. Several
// tests call a function before the attach on purpose, to pin down its answer when there is no
// record. Most cases are table rows run in a loop, and values written by earlier rows or steps are
// often what later checks rely on. The fixture's destructor detaches the record and frees the unit
// and device, while families and opaque stores are released by the test that made them.
MALLOC_DECLARE(M_PPP_OPAQUE);

namespace {

// A unit of the encapsulation given on a device of its own, not attached.
struct pppunit {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	explicit pppunit(uint8_t encaps, uint16_t porttype = 0)
	{
		ifd = iftest::new_ifd("so-1/0/0", porttype);
		ifd->ifd_media.ifm_mtu = 4470;
		ifl = iftest::new_ifl(0);
		ifl->ifl_dev = ifd;
		ifl->ifl_encaps = encaps;
	}
	// The detach comes first, while the unit and its device still exist. It also runs for units
	// that were not attached, as in the first test, so it has to accept a unit without a record.
	~pppunit()
	{
		uppp_ifl_detach(ifl);
		free(ifl, M_TEMP);
		free(ifd, M_TEMP);
	}
	// A copy would hold the same two pointers, and both destructors would free them.
	pppunit(const pppunit &) = delete;
	pppunit &operator=(const pppunit &) = delete;
	struct uppp_ifl *u() { return uppp_ifl_of(ifl); }
};

// An opaque record: header, then len - 4 bytes of the fill given.
struct rec {
	uint8_t b[64];
	size_t n;
	// `given` separates the bytes handed over from the length the header claims: rec(1, 40, 1, 20)
	// claims 40 but sets n to 20, and 0 means the two agree. The length is not checked against b,
	// so it must stay within 64.
	rec(uint16_t type, uint16_t len, uint8_t fill, size_t given = 0)
	{
		memset(b, fill, sizeof(b));
		struct uppp_opaque_hdr h = { type, len };
		memcpy(b, &h, sizeof(h));
		n = given != 0 ? given : len;
	}
};

} // namespace

KTEST(Uppp, WhichUnitsArePpp)
{
	struct row {
		uint8_t encaps;
		uint16_t porttype;
		uint32_t flags;
		bool ppp, lns, mp, tcc;
	} rows[] = {
		{ UPPP_ENCAPS_ATM_VCMUX, 0, 0, true, false, true, false },
		{ UPPP_ENCAPS_ATM_LLC, 0, 0, true, false, true, false },
		{ UPPP_ENCAPS_ATM_LLC_NLPID, 0, 0, true, false, true, false },
		{ UPPP_ENCAPS_FR, 0, 0, true, false, true, false },
		{ UPPP_ENCAPS_SERIAL, 0, 0, true, false, false, false },
		{ UPPP_ENCAPS_PPP_TCC, 0, 0, true, false, false, true },
		{ UPPP_ENCAPS_PPP_CCC, 0, 0, true, false, false, true },
		{ UPPP_ENCAPS_PPPOE, 0, 0, true, false, true, false },
		{ UPPP_ENCAPS_CISCO_TCC, 0, 0, false, false, false, true },
		{ UPPP_ENCAPS_MLPPP_BUNDLE, 0, 0, false, false, false, false },
		{ 0, UPPP_LNS_PORTTYPE, IFL_F_SUBSCRIBER, true, true, false, false },
		{ 0, UPPP_LNS_PORTTYPE, 0, false, false, false, false },
		{ 0, 0, IFL_F_SUBSCRIBER, false, false, false, false },
	};
	// Encapsulation 0 counts as PPP only with both the LNS port type and the subscriber flag; the
	// last two rows each drop one of them and expect false.
	for (auto &r : rows) {
		printf("  row: encaps %u porttype %u\n", r.encaps, r.porttype);
		pppunit p(r.encaps, r.porttype);
		p.ifl->ifl_flags = r.flags;
		KT_EXPECT_EQ(is_ppp_ifl(p.ifl), r.ppp);
		KT_EXPECT_EQ(is_lns_ifl(p.ifl), r.lns);
		KT_EXPECT_EQ(is_mp_ppp_ifl(p.ifl), r.mp);
		KT_EXPECT_EQ(uppp_ifl_is_tcc_vpls(p.ifl), r.tcc);
		// This predicate is wider than is_ppp_ifl: the MLPPP bundle row is not a PPP unit, yet its
		// family information is present.
		KT_EXPECT_EQ(uppp_iff_info_present(p.ifl), r.ppp || r.encaps == UPPP_ENCAPS_MLPPP_BUNDLE);
		p.ifl->ifl_dev = nullptr;
		KT_EXPECT_FALSE(is_ppp_ifl(p.ifl));
		// Put back before the row ends, so that the destructor's detach sees the unit as it was
		// built.
		p.ifl->ifl_dev = p.ifd;
	}
	KT_EXPECT_FALSE(is_ppp_ifl(nullptr));
	KT_EXPECT_FALSE(is_lns_ifl(nullptr));
}

KTEST(Uppp, ReadyFlagsAndMagicNumbers)
{
	pppunit p(UPPP_ENCAPS_SERIAL);
	// Without the record every setter does nothing and readers see 0.
	KT_EXPECT_EQ(uppp_ifl_set_l1ready(p.ifl, 1), 0);
	KT_EXPECT_EQ(uppp_ifl_get_local_magicnum(p.ifl), 0u);
	// A null unit is an error to the setter, unlike a unit without a record, which returns 0. The
	// magic number readers give 0 in both cases.
	KT_EXPECT_EQ(uppp_ifl_set_l1ready(nullptr, 1), EINVAL);
	KT_EXPECT_EQ(uppp_ifl_get_peer_magicnum(nullptr), 0u);
	KT_ASSERT_EQ(uppp_ifl_attach(p.ifl), 0);
	KT_EXPECT_EQ(p.u()->ka_interval, 10);
	KT_EXPECT_EQ(p.u()->ka_up_count, 1);
	KT_EXPECT_EQ(p.u()->ka_down_count, 3);
	// Zeroed memory would read as link index 0, so the attach has to store -1 itself.
	KT_EXPECT_EQ(p.u()->ml_link_index, -1);
	struct {
		int (*set)(struct ifl_t *, int);
		uint8_t bit;
	} flags[] = { { uppp_ifl_set_l1ready, UPPP_L1READY }, { uppp_ifl_set_pfe_chan_ready, UPPP_PFE_CHAN_READY },
		{ uppp_ifl_set_ppp_subscriber, UPPP_PPP_SUBSCRIBER }, { uppp_ifl_set_ppp_ka_failure, UPPP_PPP_KA_FAILURE } };
	// Holds the whole expected byte, not just the bit under test, so a setter that overwrites or
	// disturbs another flag fails. The first comparison also shows that the attach leaves no flag
	// set.
	uint8_t want = 0;
	for (auto &f : flags) {
		KT_EXPECT_EQ(f.set(p.ifl, 1), 0);
		want |= f.bit;
		KT_EXPECT_EQ(p.u()->ready_flags, want);
	}
	for (auto &f : flags) {
		KT_EXPECT_EQ(f.set(p.ifl, 0), 0);
		want &= (uint8_t)~f.bit;
		KT_EXPECT_EQ(p.u()->ready_flags, want);
	}
	// This setter works on a word the caller passes in. It starts at 0x100 to show that other bits
	// survive: setting gives 0x104, clearing gives 0x100 again.
	uint32_t word = 0x100;
	KT_EXPECT_EQ(uppp_ifl_set_ml_ppp_subscriber(p.ifl, &word, 1), 0);
	KT_EXPECT_EQ(word, 0x104u);
	KT_EXPECT_EQ(uppp_ifl_set_ml_ppp_subscriber(p.ifl, &word, 0), 0);
	KT_EXPECT_EQ(word, 0x100u);
	p.u()->local_magicnum = 0x11223344;
	p.u()->peer_magicnum = 0x55667788;
	KT_EXPECT_EQ(uppp_ifl_get_local_magicnum(p.ifl), 0x11223344u);
	KT_EXPECT_EQ(uppp_ifl_get_peer_magicnum(p.ifl), 0x55667788u);
}

KTEST(Uppp, OptionRecords)
{
	int (*allocs[])(struct ifl_t *) = { uppp_ifl_alloc_pap, uppp_ifl_alloc_chap, uppp_ifl_alloc_common_options,
		uppp_ifl_alloc_restart_timers, uppp_ifl_alloc_dynamic_profile };
	// Not a PPP unit: refused, record or not.
	pppunit c(UPPP_ENCAPS_CISCO_TCC);
	// With the record in place, the refusals below can only come from the encapsulation. The next
	// unit is the reverse case, PPP but without a record, and gets the same error.
	KT_ASSERT_EQ(uppp_ifl_attach(c.ifl), 0);
	for (auto a : allocs)
		KT_EXPECT_EQ(a(c.ifl), EOPNOTSUPP);

	pppunit p(UPPP_ENCAPS_SERIAL);
	for (auto a : allocs)
		KT_EXPECT_EQ(a(p.ifl), EOPNOTSUPP);   // no record yet
	KT_ASSERT_EQ(uppp_ifl_attach(p.ifl), 0);
	for (auto a : allocs)
		KT_EXPECT_EQ(a(p.ifl), 0);
	struct uppp_ifl *u = p.u();
	KT_ASSERT_TRUE(u->pap_options && u->chap_options && u->common_options && u->restart_timers &&
	    u->dynamic_profile);
	// A second allocation keeps the record; the dynamic profile is zeroed again.
	struct uppp_pap_options *pap = u->pap_options;
	strlcpy(u->dynamic_profile, "gold", UPPP_PROFILE_LEN + 1);
	KT_EXPECT_EQ(uppp_ifl_alloc_pap(p.ifl), 0);
	KT_EXPECT_TRUE(u->pap_options == pap);
	KT_EXPECT_EQ(uppp_ifl_alloc_dynamic_profile(p.ifl), 0);
	KT_EXPECT_EQ(u->dynamic_profile[0], 0);

	// Strings: replaced only when they changed, bounded by the field.
	KT_EXPECT_EQ(uppp_set_string(&pap->local_name, "router-a", 64), 0);
	// Equal pointers show that the same string left the copy alone. The pointer is not used after
	// the next call, which may free what it points to.
	char *first = pap->local_name;
	KT_EXPECT_EQ(uppp_set_string(&pap->local_name, "router-a", 64), 0);
	KT_EXPECT_TRUE(pap->local_name == first);
	KT_EXPECT_EQ(uppp_set_string(&pap->local_name, "router-b", 64), 0);
	KT_EXPECT_STREQ(pap->local_name, "router-b");
	// The setter must stop at the bound of 4 and add the terminator itself, so the stored copy
	// needs 5 bytes.
	const char unterminated[4] = { 'a', 'b', 'c', 'd' };
	KT_EXPECT_EQ(uppp_set_string(&pap->local_password, unterminated, sizeof(unterminated)), 0);
	KT_EXPECT_STREQ(pap->local_password, "abcd");
	KT_EXPECT_EQ(uppp_set_string(&u->chap_options->access_profile, "p1", 64), 0);

	// Returns 1 when there was a profile to free and 0 when there was none. The cleanup below
	// therefore also meets a profile that is already gone.
	KT_EXPECT_EQ(uppp_ifl_free_dynamic_profile(p.ifl), 1);
	KT_EXPECT_EQ(uppp_ifl_free_dynamic_profile(p.ifl), 0);
	uppp_ifl_cleanup(p.ifl);
	// Reading through u is still valid here because the cleanup drops the option records but keeps
	// the unit's own record, which goes with the detach.
	KT_EXPECT_TRUE(u->pap_options == nullptr && u->chap_options == nullptr && u->common_options == nullptr &&
	    u->restart_timers == nullptr && u->dynamic_profile == nullptr && u->opaque_store == nullptr);
}

KTEST(Uppp, DestinationProfile)
{
	pppunit p(UPPP_ENCAPS_SERIAL);
	KT_ASSERT_EQ(uppp_ifl_attach(p.ifl), 0);
	struct iff_t *f = iftest::new_iff(UPPP_AF_INET);
	// The buffer is a name field of UPPP_PROFILE_LEN bytes followed by one byte that marks an
	// address pool when it is 0x01. The name may fill its field, so the stored copy needs a
	// terminator of its own.
	uint8_t prof[UPPP_PROFILE_LEN + 1] = {};
	memset(prof, 'x', UPPP_PROFILE_LEN);   // the whole field, no NUL
	// No profile is not an error: the call succeeds and stores nothing.
	KT_EXPECT_EQ(uppp_add_dest_profile(p.ifl, f, nullptr, 0), 0);
	KT_EXPECT_TRUE(p.u()->dest_profile == nullptr);
	KT_EXPECT_EQ(uppp_add_dest_profile(p.ifl, f, prof, sizeof(prof)), 0);
	KT_ASSERT_TRUE(p.u()->dest_profile != nullptr);
	KT_EXPECT_EQ(strlen(p.u()->dest_profile), (size_t)UPPP_PROFILE_LEN);
	// An address pool on a family that has an address already.
	prof[UPPP_PROFILE_LEN] = 0x01;
	struct ifa_t a = {};
	f->iff_addrs = &a;
	KT_EXPECT_EQ(uppp_add_dest_profile(p.ifl, f, prof, sizeof(prof)), EADDRNOTAVAIL);
	f->iff_addrs = nullptr;
	// Seven bytes include the NUL, which hides the x's left behind it. The pool mark is still set,
	// so this succeeds only because the family no longer has an address.
	memcpy(prof, "pool-1", 7);
	KT_EXPECT_EQ(uppp_add_dest_profile(p.ifl, f, prof, sizeof(prof)), 0);
	KT_EXPECT_STREQ(p.u()->dest_profile, "pool-1");
	uppp_del_dest_profile(p.ifl);
	KT_EXPECT_TRUE(p.u()->dest_profile == nullptr);
	free(f, M_TEMP);
}

// Records the daemon got wrong are refused and store nothing; a good one
// replaces its slot's copy, growing it when it is longer.
KTEST(Uppp, OpaqueStore)
{
	void **store = nullptr;
	struct row {
		const char *what;
		rec r;
		// The slot count is also the highest type accepted, since types start at 1: type 3 with 2
		// slots is refused.
		int slots;
		int want;
	} rows[] = {
		{ "type 0", rec(0, 8, 1), 2, EINVAL },
		{ "type above the slots", rec(3, 8, 1), 2, EINVAL },
		{ "type 13 of a family", rec(13, 8, 1), 12, EINVAL },
		{ "length 3", rec(1, 3, 1), 2, EINVAL },
		{ "length past what came", rec(1, 40, 1, 20), 2, EINVAL },
		{ "header cut short", rec(1, 8, 1, 2), 2, EINVAL },
	};
	for (auto &r : rows) {
		printf("  row: %s\n", r.what);
		KT_EXPECT_EQ(uppp_opaque_set_tlv(&store, r.r.b, r.r.n, r.slots), r.want);
	}
	// The store is allocated by the first good record, so a refusal must come before any
	// allocation.
	KT_EXPECT_TRUE(store == nullptr);
	KT_EXPECT_EQ(uppp_opaque_set_tlv(&store, nullptr, 8, 2), EINVAL);

	// The lengths 24, 40 and 8 make slot 1 grow and then shrink, and the different fills show
	// whose bytes are stored. The record of type 2 sits beside them throughout and is checked
	// after the clear.
	rec lcp(1, 24, 0xaa), lcp_long(1, 40, 0xbb), lcp_short(1, 8, 0xcc), auth(2, 8, 0xdd);
	KT_ASSERT_EQ(uppp_opaque_set_tlv(&store, lcp.b, lcp.n, UPPP_IFL_OPAQUE_SLOTS), 0);
	KT_ASSERT_EQ(uppp_opaque_set_tlv(&store, auth.b, auth.n, UPPP_IFL_OPAQUE_SLOTS), 0);
	const struct uppp_opaque_hdr *h = uppp_opaque_get(store, 1, UPPP_IFL_OPAQUE_SLOTS);
	KT_ASSERT_TRUE(h != nullptr);
	KT_EXPECT_EQ(h->len, 24);
	KT_EXPECT_EQ(memcmp(h, lcp.b, 24), 0);
	KT_ASSERT_EQ(uppp_opaque_set_tlv(&store, lcp_long.b, lcp_long.n, UPPP_IFL_OPAQUE_SLOTS), 0);
	// Fetched again after each set, because a longer record can move the copy and leave the old
	// pointer stale.
	h = uppp_opaque_get(store, 1, UPPP_IFL_OPAQUE_SLOTS);
	KT_EXPECT_EQ(memcmp(h, lcp_long.b, 40), 0);
	KT_ASSERT_EQ(uppp_opaque_set_tlv(&store, lcp_short.b, lcp_short.n, UPPP_IFL_OPAQUE_SLOTS), 0);
	h = uppp_opaque_get(store, 1, UPPP_IFL_OPAQUE_SLOTS);
	KT_EXPECT_EQ(h->len, 8);
	KT_EXPECT_EQ(memcmp(h, lcp_short.b, 8), 0);
	// Clearing keeps the header and zeroes the rest.
	KT_EXPECT_EQ(uppp_opaque_clear_tlv(store, 0, UPPP_IFL_OPAQUE_SLOTS), EINVAL);
	KT_EXPECT_EQ(uppp_opaque_clear_tlv(store, 3, UPPP_IFL_OPAQUE_SLOTS), EINVAL);
	KT_EXPECT_EQ(uppp_opaque_clear_tlv(store, 2, UPPP_IFL_OPAQUE_SLOTS), 0);
	h = uppp_opaque_get(store, 2, UPPP_IFL_OPAQUE_SLOTS);
	KT_EXPECT_EQ(h->type, 2);
	KT_EXPECT_EQ(h->len, 8);
	const uint8_t zero[4] = {};
	// A length of 8 leaves 4 bytes after the header; they held 0xdd before the clear.
	KT_EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(h) + 4, zero, 4), 0);
	uppp_opaque_free(&store, UPPP_IFL_OPAQUE_SLOTS);
	KT_EXPECT_TRUE(store == nullptr);
	// The first free reset the pointer, so this call checks that an empty store is accepted.
	uppp_opaque_free(&store, UPPP_IFL_OPAQUE_SLOTS);
}

KTEST(Uppp, NcpStates)
{
	pppunit p(UPPP_ENCAPS_PPP_TCC);
	uppp_ncp_set_state(p.ifl, UPPP_AF_INET, UPPP_STATE_OPENED, 0);   // no record: nothing
	KT_ASSERT_EQ(uppp_ifl_attach(p.ifl), 0);
	struct uppp_ifl *u = p.u();
	struct row {
		uint8_t af;
		uint16_t protocol;
		// The byte that must change, or null when the family or protocol selects none and all five
		// must stay as they were.
		uint8_t *byte;
	} rows[] = {
		{ UPPP_AF_INET, 0, &u->ncp_inet },
		{ UPPP_AF_INET6, 0, &u->ncp_inet6 },
		{ UPPP_AF_ISO, 0, &u->ncp_iso },
		{ UPPP_AF_MPLS, 0, &u->ncp_mpls },
		{ UPPP_AF_VPLS, 0, &u->ncp_vpls },
		{ UPPP_AF_TCC, PPP_IPCP, &u->ncp_inet },
		{ UPPP_AF_TCC, PPP_IPV6CP, &u->ncp_inet6 },
		{ UPPP_AF_TCC, PPP_OSINLCP, &u->ncp_iso },
		{ UPPP_AF_TCC, PPP_MPLSCP, &u->ncp_mpls },
		{ UPPP_AF_TCC, 0, nullptr },
		{ UPPP_AF_TCC, 0xc021, nullptr },
		{ 59, 0, nullptr },
	};
	// Raised before each use, so every row writes a value not yet stored. ncp_inet gets 2 from the
	// first row and 7 from the IPCP row, and a repeated write still shows as a change.
	uint8_t state = 1;
	for (auto &r : rows) {
		printf("  row: family %u protocol 0x%x\n", r.af, r.protocol);
		uint8_t before[] = { u->ncp_inet, u->ncp_inet6, u->ncp_iso, u->ncp_mpls, u->ncp_vpls };
		uppp_ncp_set_state(p.ifl, r.af, ++state, r.protocol);
		uint8_t after[] = { u->ncp_inet, u->ncp_inet6, u->ncp_iso, u->ncp_mpls, u->ncp_vpls };
		if (r.byte != nullptr)
			KT_EXPECT_EQ(*r.byte, state);
		int changed = 0;
		for (size_t i = 0; i < sizeof(before); i++)
			changed += before[i] != after[i];
		KT_EXPECT_EQ(changed, r.byte != nullptr ? 1 : 0);
	}

	// A cross-connect family: the NCPs it enables, and its cleanup.
	struct iff_t *f = iftest::new_iff(UPPP_AF_TCC);
	// The state bytes live in the unit's record, so the cleanup needs this link to reach them from
	// the family.
	f->iff_ifl = p.ifl;
	KT_EXPECT_FALSE(uppp_iff_is_ncp_present(f));
	// The enabled NCPs sit in the upper 32 bits of the flags. The widening must come before the
	// shift, since shifting a 32-bit value by 32 is undefined.
	f->iff_flags = (uint64_t)(UPPP_TCC_IPCP | UPPP_TCC_IPV6CP) << 32;
	KT_EXPECT_TRUE(uppp_iff_is_ncp_present(f));
	rec ncp(10, 20, 0x5a);
	KT_ASSERT_EQ(uppp_opaque_set_tlv(uppp_iff_store(f), ncp.b, ncp.n, UPPP_IFF_OPAQUE_SLOTS), 0);
	u->ncp_iso = UPPP_STATE_OPENED;
	uppp_iff_cleanup(f);
	// The table above left 7 here and 8 in ncp_inet6, so the zeros come from the cleanup.
	KT_EXPECT_EQ(u->ncp_inet, 0);
	KT_EXPECT_EQ(u->ncp_inet6, 0);
	KT_EXPECT_EQ(u->ncp_iso, UPPP_STATE_OPENED);   // not enabled: kept
	KT_EXPECT_TRUE(f->iff_ppp_opaque == nullptr);
	// A plain family's cleanup sets its one state to 0.
	f->iff_af = UPPP_AF_ISO;
	KT_EXPECT_TRUE(uppp_iff_is_ncp_present(f));
	uppp_iff_cleanup(f);
	KT_EXPECT_EQ(u->ncp_iso, 0);
	f->iff_af = 59;
	KT_EXPECT_FALSE(uppp_iff_is_ncp_present(f));
	KT_EXPECT_TRUE(uppp_ifl_lookup_iff(p.ifl, UPPP_AF_INET) == nullptr);
	p.ifl->ifl_family = f;
	KT_EXPECT_TRUE(uppp_ifl_lookup_iff(p.ifl, 59) == f);
	// Unlinked before the free, so that the unit does not point at freed memory when the fixture
	// detaches it.
	p.ifl->ifl_family = nullptr;
	free(f, M_TEMP);
}
