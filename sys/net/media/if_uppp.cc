// The user-space PPP state of PPP units: the unit record and its option
// records, the NCP states by family, and the daemon's opaque state records.
#include "sys/net/media/if_uppp.h"

#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Holds what user-space PPP needs remembered per unit and per family, and frees it again.
// uppp_ifl_attach hangs one record on the unit; the option allocators and the NCP state setter
// work through that pointer, so before attach they refuse or do nothing. Option records, strings
// and opaque records belong to the holder that points to them. Release goes from the inside out:
// the cleanup functions empty the holder, then uppp_ifl_detach frees it. Family records keep their
// own opaque store, which uppp_iff_cleanup releases.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DEFINE(M_PPP_OPAQUE, "ppp_opaque", "PPP daemon state records");
MALLOC_DEFINE(M_DESTPROF, "destprof", "PPP destination profiles");

namespace {

template <typename T> T *zalloc(struct malloc_type *type, size_t n = sizeof(T))
{
	return static_cast<T *>(malloc(n, type, M_NOWAIT | M_ZERO));
}

void free_string(char *&s)
{
	if (s != nullptr) {
		free(s, M_IFLOGICAL);
		s = nullptr;
	}
}

// Common body of the flag setters that work on the unit record. A null unit is EINVAL, but a unit
// without a record returns 0 with nothing stored, so success does not prove that the flag was
// kept.
int set_flag(struct ifl_t *ifl, uint8_t bit, int on)
{
	if (ifl == nullptr)
		return EINVAL;
	struct uppp_ifl *u = ifl->ifl_uppp;
	if (u == nullptr)
		return 0;
	if (on)
		u->ready_flags |= bit;
	else
		u->ready_flags &= (uint8_t)~bit;
	return 0;
}

// The option records live on PPP units only.
struct uppp_ifl *options_holder(struct ifl_t *ifl, int *err)
{
	if (ifl == nullptr || !is_ppp_ifl(ifl) || ifl->ifl_uppp == nullptr) {
		*err = EOPNOTSUPP;
		return nullptr;
	}
	*err = 0;
	return ifl->ifl_uppp;
}

} // namespace

// Calling it again keeps the existing record and its settings. The non-zero defaults are set just
// when the record is made; the rest starts from zero.
int uppp_ifl_attach(struct ifl_t *ifl)
{
	if (ifl->ifl_uppp != nullptr)
		return 0;
	auto *u = zalloc<struct uppp_ifl>(M_IFLOGICAL);
	if (u == nullptr)
		return ENOMEM;
	u->ka_interval = 10;
	u->ka_up_count = 1;
	u->ka_down_count = 3;
	u->ml_link_index = -1;
	ifl->ifl_uppp = u;
	return 0;
}

// uppp_ifl_cleanup does not touch the destination profile, so that is freed separately. Both calls
// find the record through ifl_uppp, which is why the record is freed and the pointer cleared last.
void uppp_ifl_detach(struct ifl_t *ifl)
{
	if (ifl->ifl_uppp == nullptr)
		return;
	uppp_ifl_cleanup(ifl);
	uppp_del_dest_profile(ifl);
	free(ifl->ifl_uppp, M_IFLOGICAL);
	ifl->ifl_uppp = nullptr;
}

struct uppp_ifl *uppp_ifl_of(const struct ifl_t *ifl)
{
	return ifl != nullptr ? ifl->ifl_uppp : nullptr;
}

bool is_lns_ifl(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr && (ifl->ifl_flags & IFL_F_SUBSCRIBER) &&
	    ifl->ifl_dev->ifd_media.ifm_porttype == UPPP_LNS_PORTTYPE;
}

// LNS and PPPoE units qualify before the aggregate test, so being an aggregate does not exclude
// them. The encapsulations in the switch qualify only when the unit is not an aggregate.
bool is_ppp_ifl(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return false;
	if (is_lns_ifl(ifl) || ifl->ifl_encaps == UPPP_ENCAPS_PPPOE)
		return true;
	switch (ifl->ifl_encaps) {
	case UPPP_ENCAPS_ATM_VCMUX:
	case UPPP_ENCAPS_ATM_LLC:
	case UPPP_ENCAPS_FR:
	case UPPP_ENCAPS_SERIAL:
	case UPPP_ENCAPS_PPP_TCC:
	case UPPP_ENCAPS_ATM_LLC_NLPID:
	case UPPP_ENCAPS_PPP_CCC:
		return !is_aggregate_ifl(ifl);
	default:
		return false;
	}
}

bool is_mp_ppp_ifl(const struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return false;
	switch (ifl->ifl_encaps) {
	case UPPP_ENCAPS_ATM_VCMUX:
	case UPPP_ENCAPS_ATM_LLC:
	case UPPP_ENCAPS_ATM_LLC_NLPID:
	case UPPP_ENCAPS_PPPOE:
	case UPPP_ENCAPS_FR:
		return true;
	default:
		return false;
	}
}

bool uppp_ifl_is_tcc_vpls(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_encaps == UPPP_ENCAPS_PPP_TCC || ifl->ifl_encaps == UPPP_ENCAPS_CISCO_TCC ||
	    ifl->ifl_encaps == UPPP_ENCAPS_PPP_CCC);
}

int uppp_ifl_set_l1ready(struct ifl_t *ifl, int on) { return set_flag(ifl, UPPP_L1READY, on); }
int uppp_ifl_set_pfe_chan_ready(struct ifl_t *ifl, int on) { return set_flag(ifl, UPPP_PFE_CHAN_READY, on); }
int uppp_ifl_set_ppp_subscriber(struct ifl_t *ifl, int on) { return set_flag(ifl, UPPP_PPP_SUBSCRIBER, on); }
int uppp_ifl_set_ppp_ka_failure(struct ifl_t *ifl, int on) { return set_flag(ifl, UPPP_PPP_KA_FAILURE, on); }

int uppp_ifl_set_ml_ppp_subscriber(struct ifl_t *ifl, uint32_t *word, int on)
{
	if (ifl == nullptr || word == nullptr)
		return EINVAL;
	if (on)
		*word |= UPPP_PPP_SUBSCRIBER;
	else
		*word &= ~(uint32_t)UPPP_PPP_SUBSCRIBER;
	return 0;
}

uint32_t uppp_ifl_get_local_magicnum(const struct ifl_t *ifl)
{
	const struct uppp_ifl *u = uppp_ifl_of(ifl);
	return u != nullptr ? u->local_magicnum : 0;
}

uint32_t uppp_ifl_get_peer_magicnum(const struct ifl_t *ifl)
{
	const struct uppp_ifl *u = uppp_ifl_of(ifl);
	return u != nullptr ? u->peer_magicnum : 0;
}

struct iff_t *uppp_ifl_lookup_iff(struct ifl_t *ifl, uint8_t family)
{
	if (ifl == nullptr)
		return nullptr;
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_af == family)
			return f;
	return nullptr;
}

// Leaves an existing record and its contents alone, so it can be called again; the CHAP,
// common-option and timer allocators do the same. EOPNOTSUPP means the unit is not PPP or has no
// unit record yet.
int uppp_ifl_alloc_pap(struct ifl_t *ifl)
{
	int err;
	struct uppp_ifl *u = options_holder(ifl, &err);
	if (u == nullptr)
		return err;
	if (u->pap_options == nullptr && (u->pap_options = zalloc<struct uppp_pap_options>(M_IFLOGICAL)) == nullptr)
		return ENOMEM;
	return 0;
}

int uppp_ifl_alloc_chap(struct ifl_t *ifl)
{
	int err;
	struct uppp_ifl *u = options_holder(ifl, &err);
	if (u == nullptr)
		return err;
	if (u->chap_options == nullptr && (u->chap_options = zalloc<struct uppp_chap_options>(M_IFLOGICAL)) == nullptr)
		return ENOMEM;
	return 0;
}

int uppp_ifl_alloc_common_options(struct ifl_t *ifl)
{
	int err;
	struct uppp_ifl *u = options_holder(ifl, &err);
	if (u == nullptr)
		return err;
	if (u->common_options == nullptr &&
	    (u->common_options = zalloc<struct uppp_common_options>(M_IFLOGICAL)) == nullptr)
		return ENOMEM;
	return 0;
}

int uppp_ifl_alloc_restart_timers(struct ifl_t *ifl)
{
	int err;
	struct uppp_ifl *u = options_holder(ifl, &err);
	if (u == nullptr)
		return err;
	if (u->restart_timers == nullptr &&
	    (u->restart_timers = zalloc<struct uppp_restart_timers>(M_IFLOGICAL)) == nullptr)
		return ENOMEM;
	return 0;
}

// Unlike the other allocators this one clears an existing buffer, so a successful call leaves an
// empty name. The extra byte leaves room for a NUL after a name of full length.
int uppp_ifl_alloc_dynamic_profile(struct ifl_t *ifl)
{
	int err;
	struct uppp_ifl *u = options_holder(ifl, &err);
	if (u == nullptr)
		return err;
	if (u->dynamic_profile != nullptr)
		memset(u->dynamic_profile, 0, UPPP_PROFILE_LEN + 1);
	else if ((u->dynamic_profile = zalloc<char>(M_IFLOGICAL, UPPP_PROFILE_LEN + 1)) == nullptr)
		return ENOMEM;
	return 0;
}

void uppp_ifl_free_pap(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || u->pap_options == nullptr)
		return;
	struct uppp_pap_options *p = u->pap_options;
	free_string(p->access_profile);
	free_string(p->local_name);
	free_string(p->local_password);
	free_string(p->default_password);
	free(p, M_IFLOGICAL);
	u->pap_options = nullptr;
}

void uppp_ifl_free_chap(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || u->chap_options == nullptr)
		return;
	struct uppp_chap_options *c = u->chap_options;
	free_string(c->access_profile);
	free_string(c->local_name);
	free_string(c->default_password);
	free(c, M_IFLOGICAL);
	u->chap_options = nullptr;
}

void uppp_ifl_free_common_options(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u != nullptr && u->common_options != nullptr) {
		free(u->common_options, M_IFLOGICAL);
		u->common_options = nullptr;
	}
}

void uppp_ifl_free_restart_timers(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u != nullptr && u->restart_timers != nullptr) {
		free(u->restart_timers, M_IFLOGICAL);
		u->restart_timers = nullptr;
	}
}

int uppp_ifl_free_dynamic_profile(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || u->dynamic_profile == nullptr)
		return 0;
	free(u->dynamic_profile, M_IFLOGICAL);
	u->dynamic_profile = nullptr;
	return 1;
}

// Drops the option and opaque records but leaves the unit record attached, with its flags and NCP
// states unchanged. The pointers are nulled on the way, so a second call finds nothing to free.
void uppp_ifl_cleanup(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	uppp_ifl_free_pap(ifl);
	uppp_ifl_free_chap(ifl);
	uppp_ifl_free_common_options(ifl);
	uppp_ifl_free_restart_timers(ifl);
	uppp_ifl_free_dynamic_profile(ifl);
	uppp_opaque_free(&u->opaque_store, UPPP_IFL_OPAQUE_SLOTS);
}

// Keeps at most max characters and adds a NUL: with max 8, a ten-character text is stored as its
// first 8 in a 9-byte buffer. An equal string returns early without allocating. The new copy is
// made before the old is freed, so ENOMEM leaves the old value in place.
int uppp_set_string(char **slot, const char *text, size_t max)
{
	size_t n = strnlen(text, max);
	if (*slot != nullptr && strlen(*slot) == n && memcmp(*slot, text, n) == 0)
		return 0;
	char *copy = zalloc<char>(M_IFLOGICAL, n + 1);
	if (copy == nullptr)
		return ENOMEM;
	memcpy(copy, text, n);
	free_string(*slot);
	*slot = copy;
	return 0;
}

int uppp_add_dest_profile(struct ifl_t *ifl, struct iff_t *iff, const uint8_t *profile, size_t length)
{
	if (profile == nullptr || ifl == nullptr)
		return 0;
	// The field, then its flag byte.
	if (length > UPPP_PROFILE_LEN && (profile[UPPP_PROFILE_LEN] & 0x01) && iff != nullptr &&
	    iff->iff_addrs != nullptr) {
		log(LOG_WARNING, "%s.%u: multiple addresses not allowed if address-pool is specified\n",
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", ifl->ifl_subunit);
		return EADDRNOTAVAIL;
	}
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return 0;
	if (u->dest_profile == nullptr && (u->dest_profile = zalloc<char>(M_DESTPROF, UPPP_PROFILE_LEN + 1)) == nullptr)
		return ENOMEM;
	size_t n = length < UPPP_PROFILE_LEN ? length : UPPP_PROFILE_LEN;
	n = strnlen(reinterpret_cast<const char *>(profile), n);
	// Clearing the full buffer first keeps the tail of a longer earlier name, and an old flag
	// byte, from surviving.
	memset(u->dest_profile, 0, UPPP_PROFILE_LEN + 1);
	memcpy(u->dest_profile, profile, n);
	// the flag byte (address pool) is kept with the name
	if (length > UPPP_PROFILE_LEN)
		u->dest_profile[UPPP_PROFILE_LEN] = (char)profile[UPPP_PROFILE_LEN];
	return 0;
}

void uppp_del_dest_profile(struct ifl_t *ifl)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u != nullptr && u->dest_profile != nullptr) {
		free(u->dest_profile, M_DESTPROF);
		u->dest_profile = nullptr;
	}
}

// Files the record under its type, type 1 in slot 0. A buffer is reused if the stored record is at
// least as long. A 40-byte record followed by a 24-byte one stays in place with len now 24; a
// 32-byte one then gets a new buffer, since 24 is less than 32. So len may understate the buffer
// but does not exceed it, which uppp_opaque_clear_tlv depends on.
int uppp_opaque_set_tlv(void ***store, const uint8_t *record, size_t avail, int slots)
{
	if (store == nullptr || record == nullptr || avail < sizeof(struct uppp_opaque_hdr))
		return EINVAL;
	struct uppp_opaque_hdr h;
	memcpy(&h, record, sizeof(h));
	// The record is the daemon's: its length must lie within what came.
	if (h.len <= 3 || h.len < sizeof(h) || h.len > avail || h.type == 0 || h.type > slots)
		return EINVAL;
	if (*store == nullptr) {
		*store = zalloc<void *>(M_PPP_OPAQUE, sizeof(void *) * slots);
		if (*store == nullptr)
			return ENOMEM;
	}
	void *&slot = (*store)[h.type - 1];
	auto *old = static_cast<struct uppp_opaque_hdr *>(slot);
	if (old == nullptr || old->len < h.len) {
		void *copy = malloc(h.len, M_PPP_OPAQUE, M_NOWAIT | M_ZERO);
		if (copy == nullptr)
			return ENOMEM;
		if (old != nullptr)
			free(old, M_PPP_OPAQUE);
		slot = copy;
	}
	memcpy(slot, record, h.len);
	return 0;
}

const struct uppp_opaque_hdr *uppp_opaque_get(void **store, int type, int slots)
{
	if (store == nullptr || type <= 0 || type > slots)
		return nullptr;
	return static_cast<const struct uppp_opaque_hdr *>(store[type - 1]);
}

// Zeroes the payload and keeps the header, so uppp_opaque_get still returns a record of the same
// type and length. The subtraction cannot go below zero because uppp_opaque_set_tlv refuses
// lengths under the header size.
int uppp_opaque_clear_tlv(void **store, int type, int slots)
{
	if (type <= 0 || type > slots)
		return EINVAL;
	if (store == nullptr || store[type - 1] == nullptr)
		return 0;
	auto *h = static_cast<struct uppp_opaque_hdr *>(store[type - 1]);
	memset(reinterpret_cast<uint8_t *>(h) + sizeof(*h), 0, h->len - sizeof(*h));
	return 0;
}

// The slots argument must be the count the store was made with, as the array carries no size of
// its own.
void uppp_opaque_free(void ***store, int slots)
{
	if (store == nullptr || *store == nullptr)
		return;
	for (int i = 0; i < slots; i++)
		if ((*store)[i] != nullptr)
			free((*store)[i], M_PPP_OPAQUE);
	free(*store, M_PPP_OPAQUE);
	*store = nullptr;
}

void ***uppp_iff_store(struct iff_t *iff)
{
	return &iff->iff_ppp_opaque;
}

namespace {

// A TCC family has no byte of its own: its protocols share those of the native families, so
// PPP_IPCP here and UPPP_AF_INET in uppp_ncp_set_state both lead to ncp_inet. Other protocols give
// null.
uint8_t *tcc_ncp_byte(struct uppp_ifl *u, uint16_t protocol)
{
	switch (protocol) {
	case PPP_IPCP:
		return &u->ncp_inet;
	case PPP_IPV6CP:
		return &u->ncp_inet6;
	case PPP_OSINLCP:
		return &u->ncp_iso;
	case PPP_MPLSCP:
		return &u->ncp_mpls;
	default:
		return nullptr;
	}
}

} // namespace

void uppp_ncp_set_state(struct ifl_t *ifl, uint8_t family, uint8_t state, uint16_t protocol)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr)
		return;
	uint8_t *b = nullptr;
	switch (family) {
	case UPPP_AF_INET:
		b = &u->ncp_inet;
		break;
	case UPPP_AF_INET6:
		b = &u->ncp_inet6;
		break;
	case UPPP_AF_ISO:
		b = &u->ncp_iso;
		break;
	case UPPP_AF_MPLS:
		b = &u->ncp_mpls;
		break;
	case UPPP_AF_VPLS:
		b = &u->ncp_vpls;
		break;
	case UPPP_AF_TCC:
		b = tcc_ncp_byte(u, protocol);
		break;
	default:
		break;
	}
	if (b == nullptr)
		return;
	// The old state is kept so that the next-hop update runs on a change to 5 and not when 5 is
	// set again.
	const uint8_t was = *b;
	*b = state;
	// a dialer's family opening again: the engines hear its next hops anew
	if (state == 5 && was != state && ifl_is_dialer(ifl))
		sppp_iff_update_rnh(uppp_ifl_lookup_iff(ifl, family));
}

// The high argument is the upper half of iff_flags. Each protocol bit set there resets one state
// byte to 0; the flags themselves are not changed.
void uppp_tcc_ncp_set_unconfig(struct iff_t *iff, int, uint32_t high)
{
	if (iff == nullptr)
		return;
	if (ppp_debug)
		log(LOG_DEBUG, "%s: ncp to clear state=%#llx\n", "uppp_tcc_ncp_set_unconfig", (unsigned long long)high);
	static const struct {
		uint32_t bit;
		uint16_t protocol;
	} order[] = { { UPPP_TCC_IPCP, PPP_IPCP }, { UPPP_TCC_IPV6CP, PPP_IPV6CP }, { UPPP_TCC_OSINLCP, PPP_OSINLCP },
		{ UPPP_TCC_MPLSCP, PPP_MPLSCP } };
	for (const auto &o : order)
		if (high & o.bit)
			uppp_ncp_set_state(iff->iff_ifl, UPPP_AF_TCC, 0, o.protocol);
}

bool uppp_iff_is_ncp_present(const struct iff_t *iff)
{
	if (iff == nullptr)
		return false;
	switch (iff->iff_af) {
	case UPPP_AF_INET:
	case UPPP_AF_ISO:
	case UPPP_AF_INET6:
	case UPPP_AF_MPLS:
	case UPPP_AF_VPLS:
		return true;
	case UPPP_AF_TCC:
		return ((iff->iff_flags >> 32) & UPPP_TCC_NCPS) != 0;
	default:
		return false;
	}
}

// Adds multilink bundles to what is_ppp_ifl accepts, as their encapsulation is not in its list.
bool uppp_iff_info_present(struct ifl_t *ifl)
{
	return ifl != nullptr && (is_ppp_ifl(ifl) || ifl->ifl_encaps == UPPP_ENCAPS_MLPPP_BUNDLE);
}

// Opaque records are freed even when the family has no unit; the NCP states live in the unit
// record, so resetting them needs one. For TCC the protocols to reset come from the upper 32 bits
// of iff_flags.
void uppp_iff_cleanup(struct iff_t *iff)
{
	if (iff == nullptr)
		return;
	uppp_opaque_free(&iff->iff_ppp_opaque, UPPP_IFF_OPAQUE_SLOTS);
	if (iff->iff_ifl == nullptr)
		return;
	if (iff->iff_af == UPPP_AF_TCC)
		uppp_tcc_ncp_set_unconfig(iff, 0, (uint32_t)(iff->iff_flags >> 32));
	else
		uppp_ncp_set_state(iff->iff_ifl, iff->iff_af, 0, 0);
}
