// Unit accounting: configured and up units per category, globally and per
// PIC, kept current as units are added, changed and removed.
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"

uint32_t global_ifl_acnt[8];

namespace {

enum cat { CAT_LT17, CAT_VLAN, CAT_UNTAGGED, CAT_OTHERS };

bool internal_unit(const struct ifl_t *ifl) { return ifl->ifl_subunit >= IFL_INTERNAL_UNIT; }

bool unit_up(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifl->ifl_flags & IF_DOWN_REASONS)
		return false;
	return ifd == nullptr ||
	    (!(ifd->ifd_flags & IF_DOWN_REASONS) && !(ifd->ifd_devflags & IFD_DEVFLAGS_DOWN));
}

cat category_now(const struct ifl_t *ifl)
{
	if (internal_unit(ifl))
		return CAT_OTHERS;
	if (ifl->ifl_linktype == 17)
		return CAT_LT17;
	if (ifl_is_ether_vlan(ifl))
		return CAT_VLAN;
	if (ifl_is_ether_vlan_untagged(ifl))
		return CAT_UNTAGGED;
	return CAT_OTHERS;
}

cat category_counted(const struct ifl_t *ifl)
{
	if (ifl->ifl_acnt_flags & IFL_ACNT_VLAN)
		return CAT_VLAN;
	if (ifl->ifl_acnt_flags & IFL_ACNT_UNTAGGED)
		return CAT_UNTAGGED;
	if (!internal_unit(ifl) && ifl->ifl_linktype == 17)
		return CAT_LT17;
	return CAT_OTHERS;
}

// The {configured, up} pair of a category for this unit.
uint32_t *pair(const struct ifl_t *ifl, cat c)
{
	struct pic *p = ifl->ifl_dev ? ifl->ifl_dev->ifd_pic : nullptr;
	if (c == CAT_LT17 || p == nullptr) {
		static const int g[] = { IFL_ACNT_LT17, IFL_ACNT_VLANS, IFL_ACNT_UNTAGS, IFL_ACNT_OTHERS };
		return &global_ifl_acnt[2 * g[c]];
	}
	static const int pc[] = { 0, 0, 1, 2 };
	return &p->pic_ifl_acnt[2 * pc[c]];
}

void dec(uint32_t *v)
{
	if (*v)
		(*v)--;
}

uint8_t flag_of(cat c)
{
	return c == CAT_VLAN ? IFL_ACNT_VLAN : c == CAT_UNTAGGED ? IFL_ACNT_UNTAGGED : 0;
}

} // namespace

void ifl_account_add(struct ifl_t *ifl)
{
	cat c = category_now(ifl);
	bool up = unit_up(ifl);
	uint32_t *pr = pair(ifl, c);
	ifl->ifl_acnt_flags = (uint8_t)(flag_of(c) | (up ? IFL_ACNT_UP : 0));
	pr[0]++;
	if (up)
		pr[1]++;
}

void ifl_account_change(uint32_t, struct ifl_t *ifl)
{
	cat was = category_counted(ifl);
	cat now = category_now(ifl);
	bool up_counted = (ifl->ifl_acnt_flags & IFL_ACNT_UP) != 0;
	if (!internal_unit(ifl) && ((was == CAT_UNTAGGED && now == CAT_VLAN) ||
	    (was == CAT_VLAN && now == CAT_UNTAGGED))) {
		uint32_t *from = pair(ifl, was), *to = pair(ifl, now);
		dec(&from[0]);
		to[0]++;
		if (up_counted) {
			dec(&from[1]);
			to[1]++;
		}
		ifl->ifl_acnt_flags = (uint8_t)((ifl->ifl_acnt_flags & ~(IFL_ACNT_VLAN | IFL_ACNT_UNTAGGED)) |
		    flag_of(now));
		was = now;
	}
	bool up = unit_up(ifl);
	if (up == up_counted)
		return;
	uint32_t *pr = pair(ifl, was);
	if (up) {
		pr[1]++;
		ifl->ifl_acnt_flags |= IFL_ACNT_UP;
	} else {
		dec(&pr[1]);
		ifl->ifl_acnt_flags &= (uint8_t)~IFL_ACNT_UP;
	}
}

void ifl_account_remove(struct ifl_t *ifl)
{
	uint32_t *pr = pair(ifl, category_counted(ifl));
	dec(&pr[0]);
	if (ifl->ifl_acnt_flags & IFL_ACNT_UP)
		dec(&pr[1]);
	ifl->ifl_acnt_flags = 0;
}

void ether_iflchange(struct ifl_t *ifl, uint32_t what)
{
	for (struct iff_t *f = ifl->ifl_family; f; f = f->iff_next)
		if (f->iff_procs && f->iff_procs->slot[IFF_PROC_IFLCHANGE])
			f->iff_procs->slot[IFF_PROC_IFLCHANGE](f, nullptr, what);
	if (what & 0x1) {
		if (ifl->ifl_flags & IF_DOWN_REASONS)
			ifl->ifl_kflags &= (uint16_t)~IFL_KF_ETHER_UP;
		else
			ifl->ifl_kflags |= IFL_KF_ETHER_UP;
	}
}
