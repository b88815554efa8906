// Service cards: they host services, not line ports. What is kept for
// them is their online state, their kind, a services flag and, for the
// multiservices card in its multiservices kind, the options the engines
// are given with its service bundles.
#include "sys/net/if/if_pic.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_PIC);

namespace {

constexpr uint8_t PIC_KIND_MULTISERVICES = 4;

bool is_wzp(uint16_t t) { return (t >= 678 && t <= 680) || t == 724 || (t >= 2571 && t <= 2573) || (t >= 2644 && t <= 2648); }

// Adds of the cards that only take the generic record and their own
// option hook.
int add_with(const struct pic_req *req, int (*pointchange)(struct pic *, const struct pic_req *))
{
	struct pic *p = nullptr;
	if (int error = pic_pfe_add(req, &p))
		return error;
	p->pic_pointchange = pointchange;
	return 0;
}

} // namespace

const struct pic_vector pic_vector_tervane = { pic_pfe_add_tervane, nullptr, nullptr, nullptr, nullptr };
const struct pic_vector pic_vector_wzp = { pic_pfe_add_wzp, nullptr, nullptr, nullptr, nullptr };
const struct pic_vector pic_vector_vzm = { pic_pfe_add_vzm, nullptr, nullptr, nullptr, nullptr };

const struct pic_vector *pic_pfe_serv_get_vectors(uint16_t t)
{
	if (t == 659 || t == 665 || t == 697)
		return &pic_vector_tervane;
	if (is_wzp(t))
		return &pic_vector_wzp;
	if (t == 1596)
		return &pic_vector_vzm;
	return nullptr;
}

int pic_pfe_add_tervane(const struct pic_req *req) { return add_with(req, pic_pfe_pointchange_tervane); }

int pic_pfe_add_vzm(const struct pic_req *req) { return add_with(req, pic_pfe_pointchange_services); }

int pic_pfe_add_wzp(const struct pic_req *req)
{
	struct pic *p = nullptr;
	if (int error = pic_pfe_add(req, &p))
		return error;
	p->pic_pointchange = pic_pfe_pointchange_services;
	if (const struct pic_tlv *t = pic_req_tlv(req, PIC_TLV_PPP_SUBSCRIBER))
		p->pic_other_options = t->v.byte;
	const struct pic_tlv *opts = pic_req_tlv(req, PIC_TLV_SVC_OPTIONS);
	if (req->mode != PIC_KIND_MULTISERVICES || opts == nullptr)
		return 0;
	// The card stays as added without its options.
	auto *o = static_cast<struct pic_svc_options *>(malloc(sizeof(struct pic_svc_options), M_PIC, M_NOWAIT | M_ZERO));
	if (o == nullptr)
		return ENOMEM;
	*o = opts->v.svc;
	p->pic_context = o;
	p->pic_config = pic_pfe_config_wzp;
	return 0;
}

int pic_pfe_pointchange_services(struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	p->flags &= (uint16_t)~PIC_F_SERVICES;
	bool seen = false;
	for (uint8_t i = 0; i < req->tlv_count; i++) {
		const struct pic_tlv &t = req->tlvs[i];
		if (t.type == PIC_TLV_STATE) {
			if (t.v.byte != 0)
				p->flags |= PIC_F_PRESENT;
			else
				p->flags &= (uint16_t)~PIC_F_PRESENT;
			seen = true;
		} else if (t.type == PIC_TLV_SVC_FLAG) {
			p->flags |= PIC_F_SERVICES;
			seen = true;
		}
	}
	if (seen)
		pic_pfe_change(p);
	return 0;
}

int pic_pfe_pointchange_tervane(struct pic *p, const struct pic_req *req)
{
	if (p == nullptr)
		return ENOENT;
	bool seen = false;
	for (uint8_t i = 0; i < req->tlv_count; i++) {
		const struct pic_tlv &t = req->tlvs[i];
		if (t.type == PIC_TLV_MODE) {
			p->pic_mode = t.v.byte;
			seen = true;
		} else if (t.type == PIC_TLV_STATE) {
			if (t.v.byte != 0)
				p->flags |= PIC_F_PRESENT;
			else
				p->flags &= (uint16_t)~PIC_F_PRESENT;
			seen = true;
		}
	}
	if (seen)
		pic_pfe_change(p);
	return 0;
}

int pic_pfe_config_wzp(int op, struct pic *p, const struct pic_req *req)
{
	if (op == 3 && p != nullptr && p->pic_ifd_count == 0 && p->pic_context != nullptr) {
		free(p->pic_context, M_PIC);
		p->pic_context = nullptr;
	}
	return pic_pfe_config_generic(op, p, req);
}

const struct pic_svc_options *pic_pfe_serv_options(const struct pic *p)
{
	if (p == nullptr || pic_pfe_serv_get_vectors(p->pic_type_id) != &pic_vector_wzp)
		return nullptr;
	return static_cast<const struct pic_svc_options *>(p->pic_context);
}

const struct pic_svc_options *pic_pfe_serv_get_options_wzp(uint16_t fpc, uint16_t pic)
{
	return pic_pfe_serv_options(pic_find(fpc, pic));
}
