// Per-unit option tables of the interface download: a unit's ACI VLAN
// options (its dynamic profile) and advisory speeds, kept by unit index
// so that the unit's messages can report them back. Only the products
// that offer the features make the tables.
//
// Locks: Giant.
#include "sys/netpfe/ifdl/if_pfe_ifl.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "sys/sys/kernel.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

struct itable32 *ifl_aci_vlan_table;
struct itable32 *ifl_advisory_options_table;

namespace {

inline constexpr uint32_t IFL_CHANGE_CONFIG = 0x10;

// The products whose units take either option.
bool option_product(uint32_t p)
{
	static const uint32_t single[] = { 21, 33, 48, 88, 89, 128, 137, 138, 166, 170 };
	for (uint32_t s : single)
		if (p == s)
			return true;
	return (p >= 120 && p <= 123) || (p >= 149 && p <= 152);
}

struct itable32 *table_init(const char *fn, const char *what)
{
	if (!option_product(qzv_product_type))
		return nullptr;
	struct itable_params p = {};
	struct itable32 *t = itable32_create(&p);
	if (t == nullptr)
		log(LOG_ERR, what, fn);
	return t;
}

const char *dev_name(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }

bool traced(const struct ifl_t *ifl) { return (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0; }

// Stores, replaces or (null value) removes the unit's entry of `len`
// bytes: *changed tells whether a kept value moved. 0 or 12.
int table_set(struct itable32 *t, uint32_t index, const uint8_t *value, uint32_t len, const char *nomem,
    const char *fn, bool *changed)
{
	*changed = false;
	auto *old = static_cast<uint8_t *>(itable32_lookup(t, &index));
	if (value == nullptr) {
		if (old != nullptr) {
			itable32_remove(t, &index);
			free(old, M_DEVBUF);
		}
		return 0;
	}
	if (old != nullptr) {
		if (memcmp(old, value, len) != 0) {
			memcpy(old, value, len);
			*changed = true;
		}
		return 0;
	}
	auto *e = static_cast<uint8_t *>(malloc(len, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		log(LOG_ERR, nomem, fn);
		return ENOMEM;
	}
	int r = itable32_insert(t, e, &index);
	if (r != 0) {
		free(e, M_DEVBUF);
		return r;
	}
	memcpy(e, value, len);
	*changed = true;
	return 0;
}

} // namespace

void if_pfe_aci_vlan_init(void)
{
	if (ifl_aci_vlan_table == nullptr)
		ifl_aci_vlan_table = table_init("if_pfe_aci_vlan_init", "%s: can't allocate ACI VLAN itable\n");
}

void if_pfe_advisory_options_init(void)
{
	if (ifl_advisory_options_table == nullptr)
		ifl_advisory_options_table =
		    table_init("if_pfe_advisory_options_init", "%s: can't allocate advisory options itable\n");
}

static void if_pfe_iflopt_init(void *)
{
	if_pfe_aci_vlan_init();
	if_pfe_advisory_options_init();
}
SYSINIT(if_pfe_iflopt, SI_SUB_L2PROTO, SI_ORDER_THIRD, if_pfe_iflopt_init, nullptr);

int if_pfe_aci_vlan_options_proc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *value)
{
	static const char fn[] = "if_pfe_aci_vlan_options_proc";
	if (ifl == nullptr || ifd == nullptr) {
		log(LOG_ERR, "%s: bad interface\n", fn);
		return EINVAL;
	}
	if (ifl->ifl_index == 0) {
		log(LOG_ERR, "%s: Invalid interface index\n", fn);
		return EINVAL;
	}
	// A product without the table keeps no options.
	if (ifl_aci_vlan_table == nullptr)
		return 0;
	uint32_t index = ifl->ifl_index;
	bool had = itable32_lookup(ifl_aci_vlan_table, &index) != nullptr, changed = false;
	int e = table_set(ifl_aci_vlan_table, index, value, IFL_ACI_VLAN_LEN, "%s: can't allocate ACI VLAN struct\n", fn,
	    &changed);
	if (e != 0)
		return e;
	if (traced(ifl)) {
		const char *what = value == nullptr ? (had ? "DELETE" : nullptr) : had ? (changed ? "CHANGE" : nullptr) : "ADD";
		if (what != nullptr)
			log(LOG_DEBUG, "%s: (%s.%d) ifl %d %s\n", fn, dev_name(ifl), (int)ifl->ifl_subunit,
			    (int)ifl->ifl_index, what);
		log(LOG_DEBUG, "%s: (%s.%d) ifl %d change %d\n", fn, dev_name(ifl), (int)ifl->ifl_subunit,
		    (int)ifl->ifl_index, changed ? 1 : 0);
	}
	if (value != nullptr && changed) {
		if (traced(ifl))
			log(LOG_DEBUG, "%s: dynamic-profile %.*s\n", fn, (int)strnlen((const char *)value, IFL_ACI_VLAN_LEN),
			    (const char *)value);
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	}
	return 0;
}

int if_pfe_advisory_options_proc(struct ifl_t *ifl, const uint8_t *value)
{
	static const char fn[] = "if_pfe_advisory_options_proc";
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: invalid IFL argument\n", fn);
		return EINVAL;
	}
	if (ifl_advisory_options_table == nullptr)
		return 0;
	bool changed = false;
	if (ifl->ifl_index == 0) {
		// Index 0 names no unit of the table: nothing is kept, but the
		// unit's owner still hears of the change.
		changed = value != nullptr;
	} else {
		int e = table_set(ifl_advisory_options_table, ifl->ifl_index, value, IFL_ADVISORY_LEN,
		    "%s: can't allocate advisory options struct\n", fn, &changed);
		if (e != 0)
			return e;
	}
	if (traced(ifl))
		log(LOG_DEBUG, "%s: (%s.%u) ifl %d change %d\n", fn, dev_name(ifl), ifl->ifl_subunit, (int)ifl->ifl_index,
		    changed ? 1 : 0);
	if (changed) {
		if (traced(ifl))
			log(LOG_DEBUG, "%s: upstream=%u, downstream=%u\n", fn, le32dec(value), le32dec(value + 4));
		ifl_change(ifl, IFL_CHANGE_CONFIG);
	}
	return 0;
}

const uint8_t *if_pfe_aci_vlan_options_get(const struct ifl_t *ifl)
{
	uint32_t index = ifl != nullptr ? ifl->ifl_index : 0;
	return index != 0 ? static_cast<const uint8_t *>(itable32_lookup(ifl_aci_vlan_table, &index)) : nullptr;
}

const uint8_t *if_pfe_advisory_options_get(const struct ifl_t *ifl)
{
	uint32_t index = ifl != nullptr ? ifl->ifl_index : 0;
	return index != 0 ? static_cast<const uint8_t *>(itable32_lookup(ifl_advisory_options_table, &index)) : nullptr;
}

int if_pfe_aci_vlan_options_linfo(struct ifl_t *ifl, struct iff_info_builder *b)
{
	const uint8_t *e = if_pfe_aci_vlan_options_get(ifl);
	if (e == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_ACI_VLAN);
	if (it == nullptr)
		return ENOMEM;
	memcpy(it->u.if_aci_vlan_options.dynamic_profile, e, IFL_ACI_VLAN_LEN);
	return 0;
}

int if_pfe_advisory_options_linfo(struct ifl_t *ifl, struct iff_info_builder *b)
{
	const uint8_t *e = if_pfe_advisory_options_get(ifl);
	if (e == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_ADVISORY);
	if (it == nullptr)
		return ENOMEM;
	it->u.if_advisory_options.upstream = le32dec(e);
	it->u.if_advisory_options.downstream = le32dec(e + 4);
	log(LOG_DEBUG, "%s: (%s.%u): upstream=%u, downstream=%u\n", "if_pfe_advisory_options_linfo", dev_name(ifl),
	    ifl->ifl_subunit, it->u.if_advisory_options.upstream, it->u.if_advisory_options.downstream);
	return 0;
}
