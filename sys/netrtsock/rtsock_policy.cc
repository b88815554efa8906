// Per-application routing-socket policy: the "rtsock" file association,
// the records it makes of an executable's programs, the binding of sockets
// to them and the filter decision of the request paths.
#include "sys/netrtsock/rtsock_policy.h"
#include "machine/atomic.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int rts_fileassoc_handle = -1;

namespace {

// Topic to the message type that feeds it.
const uint8_t obj2msg_table[RTS_N_TOPICS] = {
	5, 6, 7, 8, 7, 8, 10, 2, 0, 0,                  // 0-9
	13, 19, 20, 1, 30, 14, 0, 45, 27, 0,            // 10-19
	43, 0, 46, 44, 47, 54, 41, 57, 0, 58,           // 20-29
	68, 69, 72, 77, 53, 79, 80, 81, 82, 0,          // 30-39
	0, 0, 0, 0, 89, 90, 0, 0, 0, 0,                 // 40-49
	0, 0, 0, 0, 0, 0, 0, 0,                         // 50-57
};

struct msg_struct {
	uint8_t type;
	const char *name;
};

const msg_struct msg_structs[] = {
	{1, "rtb_t"}, {2, "rtentry_t"}, {5, "ifd_t"}, {6, "ifl_t"}, {7, "iff_t"},
	{8, "ifa_t"}, {10, "rnh_t"}, {14, "dfw_t"}, {72, "gencfg_t"},
};

bool bit(const uint8_t *mask, uint32_t t)
{
	return (mask[t / 8] >> (t % 8)) & 1;
}

// The program of type t from the loading process's memory, resolved.
int take_program(uint32_t t, uvaddr_t addr, struct rts_filter_prog **out)
{
	const char *sname = rts_msg_struct_name(t);
	if (sname == nullptr || addr == 0)
		return EINVAL;
	rts_filter_prog_hdr h;
	int error = copyin(addr, &h, sizeof(h));
	if (error != 0)
		return error;
	uint32_t len = (uint32_t)sizeof(h) + h.fph_len;
	auto *buf = (uint8_t *)malloc(len, M_TEMP, M_WAITOK);
	error = copyin(addr, buf, len);
	if (error == 0 && (*out = rts_filter_prep_fields(sname, buf, len)) == nullptr)
		error = EINVAL;
	free(buf, M_TEMP);
	return error;
}

struct rts_policy_rec *policy_of(const routecb_t *rtcb)
{
	auto *pol = (const struct rts_policy_t *)rtcb->rtcb_policy;
	return pol != nullptr ? (struct rts_policy_rec *)pol->policy : nullptr;
}

bool filter_sync_service(routecb_t *rtcb, void *object, int type)
{
	return rts_filter_sync(rtcb, object, type) != 0;
}

} // namespace

uint8_t rts_obj2msg(uint32_t topic)
{
	return topic < RTS_N_TOPICS ? obj2msg_table[topic] : 0;
}

const char *rts_msg_struct_name(uint32_t type)
{
	for (const msg_struct &m : msg_structs)
		if (m.type == type)
			return m.name;
	return nullptr;
}

void rts_filter_msg_free(struct rts_msg_filter_block *b, const uint8_t *mask)
{
	for (uint32_t t = 0; t < RTS_FILTER_MSG_TYPES; t++) {
		if (mask != nullptr && !bit(mask, t))
			continue;
		rts_filter_prog_free(b->mf_prog[t]);
		b->mf_prog[t] = nullptr;
	}
}

void rts_install_msg_filters(struct rts_msg_filter_block *b, struct rts_msg_filter_block *src)
{
	rts_filter_msg_free(b, src->mf_remove);
	for (uint32_t t = 0; t < RTS_FILTER_MSG_TYPES; t++) {
		if (!bit(src->mf_install, t))
			continue;
		rts_filter_prog_free(b->mf_prog[t]);
		b->mf_prog[t] = src->mf_prog[t];
		src->mf_prog[t] = nullptr;
	}
	for (uint32_t i = 0; i < sizeof(b->mf_install); i++)
		b->mf_install[i] = (uint8_t)((b->mf_install[i] & ~src->mf_remove[i]) | src->mf_install[i]);
}

int rts_set_filter_msg_flags(struct rts_msg_filter_block *out, const struct rts_msg_filter_req *req)
{
	memset(out, 0, sizeof(*out));
	memcpy(out->mf_install, req->mf_install, sizeof(out->mf_install));
	memcpy(out->mf_remove, req->mf_remove, sizeof(out->mf_remove));
	for (uint32_t t = 0; t < RTS_FILTER_MSG_TYPES; t++) {
		if (bit(req->mf_install, t) && take_program(t, req->mf_prog[t], &out->mf_prog[t]) != 0) {
			rts_filter_msg_free(out, nullptr);
			return EINVAL;
		}
	}
	return 0;
}

int rts_app_policy_add_cb(void **data, size_t *size, int op, void **old)
{
	if (op != FILEASSOC_KIND_FILE)
		return 0;
	void *given = *data;
	*old = given;
	struct rts_msg_filter_block taken;
	// A block shorter than the whole has no programs to speak of.
	if (given == nullptr || *size < sizeof(struct rts_msg_filter_req) ||
	    rts_set_filter_msg_flags(&taken, (const struct rts_msg_filter_req *)given) != 0) {
		log(LOG_ERR, "Failed to install rtsock policy filter: Invalid filter\n");
		return EINVAL;
	}
	auto *rec = (struct rts_policy_rec *)malloc(sizeof(struct rts_policy_rec), M_PCB, M_WAITOK | M_ZERO);
	rts_install_msg_filters(&rec->pr_msg, &taken);
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		uint8_t type = obj2msg_table[t];
		if (type != 0 && rec->pr_msg.mf_prog[type] != nullptr) {
			rec->pr_topic[t] = rec->pr_msg.mf_prog[type];
			rec->pr_topics |= 1ull << t;
		}
	}
	*data = rec;
	*size = sizeof(*rec);
	return 0;
}

int rts_app_policy_cleanup_cb(void *data, size_t, int op)
{
	if (op != FILEASSOC_KIND_FILE || data == nullptr)
		return 0;
	auto *rec = (struct rts_policy_rec *)data;
	if (rec->pr_use != 0) {
		log(LOG_ERR, "rtsock policy in use. Cannot free up\n");
		return EBUSY;
	}
	rts_filter_msg_free(&rec->pr_msg, nullptr);
	free(rec, M_PCB);
	return 0;
}

int rts_policy_attach(routecb_t *rtcb, struct thread *td)
{
	rtcb->rtcb_policy = nullptr;
	struct vnode *text = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_textvp : nullptr;
	auto *rec = text != nullptr ? (struct rts_policy_rec *)fileassoc_lookup(text, rts_fileassoc_handle, nullptr)
				    : nullptr;
	if (rec == nullptr)
		return 0;
	auto *pol = (struct rts_policy_t *)malloc(sizeof(struct rts_policy_t), M_TEMP, M_WAITOK | M_ZERO);
	if (pol == nullptr)
		return ENOBUFS;
	atomic_add_32(&rec->pr_use, 1);
	pol->policy = rec;
	rtcb->rtcb_policy = pol;
	return 0;
}

void rts_policy_detach(routecb_t *rtcb)
{
	auto *pol = (struct rts_policy_t *)rtcb->rtcb_policy;
	if (pol == nullptr)
		return;
	atomic_subtract_32(&((struct rts_policy_rec *)pol->policy)->pr_use, 1);
	free(pol, M_TEMP);
	rtcb->rtcb_policy = nullptr;
}

int rts_filter_sync(routecb_t *rtcb, void *object, int type)
{
	struct rts_policy_rec *rec = rtcb != nullptr ? policy_of(rtcb) : nullptr;
	if (rtcb == nullptr || (rec == nullptr && rtcb->rtcb_filters == nullptr))
		return 1;
	uint32_t topic = rts_msg2obj((uint32_t)type);
	if (rts_rtcb_implicit_filter_check(rtcb, object, (int)topic) >= 1)
		return 0;
	int result = 1;
	if (rec != nullptr) {
		const struct rts_filter_prog *p =
		    type >= 0 && type < (int)RTS_FILTER_MSG_TYPES ? rec->pr_msg.mf_prog[type] : nullptr;
		if (p == nullptr)
			return 0;
		result = rts_filter(object, p, rtcb);
	}
	if (result > 0) {
		const struct rts_filter_prog *own = rts_rtcb_own_filter(rtcb, topic);
		if (own != nullptr)
			result = rts_filter(object, own, rtcb);
	}
	if (result >= 0)
		return result;
	log(LOG_ERR, "%s : Malformed filter for msg_type %x\n", "rts_filter_sync", type);
	return 0;
}

// The object types of interface requests are the message types of
// devices, units, families and addresses. Requests the kernel makes by
// itself have no socket and pass.
int rts_if_filter_sync(struct if_req_ctx *, void *object, int type)
{
	routecb_t *r = current_rtcb;
	return r == nullptr || rts_filter_sync(r, object, type) != 0;
}

bool rts_policy_topic_pass(routecb_t *rtcb, const void *object, uint32_t topic, const char *who)
{
	struct rts_policy_rec *rec = policy_of(rtcb);
	if (rec == nullptr)
		return true;
	const struct rts_filter_prog *p = topic < RTS_N_TOPICS ? rec->pr_topic[topic] : nullptr;
	// The programs judge objects: a notification without one is not theirs.
	if (p == nullptr || object == nullptr)
		return false;
	int r = rts_filter(object, p, rtcb);
	if (r < 0)
		log(LOG_ERR, "%s : Malformed policy filter for obj_type %x\n", who, topic);
	return r > 0;
}

int rts_policy_register(void)
{
	rts_services.policy_attach = rts_policy_attach;
	rts_services.policy_detach = rts_policy_detach;
	rts_services.filter_sync = filter_sync_service;
	if (rts_fileassoc_handle < 0)
		rts_fileassoc_handle = fileassoc_register("rtsock", rts_app_policy_cleanup_cb, rts_app_policy_add_cb);
	if (rts_fileassoc_handle < 0) {
		log(LOG_ERR, "rts_policy_register: Unable to register fileassoc hook for rtsock\n");
		return -1;
	}
	return 0;
}
