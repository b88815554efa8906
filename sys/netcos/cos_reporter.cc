// The class-of-service notifications to subscribed routing sockets: one
// reporter per topic, installed on all ten topics when the first socket
// subscribes to the class-of-service messages and removed when the last
// one leaves.
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int OP_DELETE = 3;

// A topic's message: its length, and the builder's count of bytes written.
struct cos_topic_msg {
	uint8_t type;
	const char *who;   // the reporter's name in its texts
	uint32_t (*len)(int op, const struct cos_report *r);
	uint32_t (*put)(int op, const struct cos_report *r, uint8_t *msg);
};

template <typename T> const T *obj(const struct cos_report *r) { return static_cast<const T *>(r->table); }

const struct cos_topic_msg cos_topic_msgs[COS_NTOPICS] = {
	{ RTS_TYPE_COS_INFO, "rts_cos_info_reporter", [](int, const struct cos_report *) { return rts_cosinfomlen(); },
	    [](int op, const struct cos_report *r, uint8_t *m) { return rts_cosinfomput(op, 0, r->ifl_index, m); } },
	{ RTS_TYPE_COS_FABRIC, "rts_cos_fabric_reporter",
	    [](int, const struct cos_report *r) { return rts_cosfabricmlen(obj<cos_fab_table_t>(r)->count); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosfabricmput(op, 0, obj<cos_fab_table_t>(r), m);
	    } },
	{ RTS_TYPE_COS_CLASS, "rts_cos_class_reporter",
	    [](int, const struct cos_report *r) { return rts_cosclassmlen(obj<cos_class_table_t>(r), r->class_type); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosclassmput(op, 0, obj<cos_class_table_t>(r), r->id, r->ifl_index, r->class_type, m);
	    } },
	{ RTS_TYPE_COS_FRAGMAP, "rts_cos_fragmap_reporter",
	    [](int, const struct cos_report *r) { return rts_cosfragmapmlen(obj<cos_fragmap_table_t>(r)); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosfragmapmput(op, 0, obj<cos_fragmap_table_t>(r), r->id, r->ifl_index, m);
	    } },
	{ RTS_TYPE_COS_POLICY, "rts_cos_policy_reporter",
	    [](int, const struct cos_report *r) {
		    const struct cos_policy_t *p = obj<cos_policy_t>(r);
		    return rts_cospolicymlen(p->queue_count, p->as_count);
	    },
	    [](int op, const struct cos_report *r, uint8_t *m) { return rts_cospolicymput(op, 0, obj<cos_policy_t>(r), m); } },
	{ RTS_TYPE_COS_RED, "rts_cos_red_reporter",
	    [](int, const struct cos_report *r) { return rts_cosredmlen(obj<cos_red_profile_t>(r)->count); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosredmput(op, 0, obj<cos_red_profile_t>(r), m);
	    } },
	{ RTS_TYPE_COS_REWRT, "rts_cos_rewrt_reporter",
	    [](int, const struct cos_report *r) { return rts_cosrewrtmlen(obj<cos_rewrt_table_t>(r)); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosrewrtmput(op, 0, obj<cos_rewrt_table_t>(r), r->id, r->ifl_index, r->class_type, r->proto,
			m);
	    } },
	{ RTS_TYPE_COS_POLICER, "rts_cos_policer_reporter", [](int, const struct cos_report *) { return rts_cospolicermlen(); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cospolicermput(op, 0, obj<cos_policer_t>(r), m);
	    } },
	{ RTS_TYPE_COS_SHAPER, "rts_cos_shaper_reporter", [](int, const struct cos_report *) { return rts_cosshapermlen(); },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return rts_cosshapermput(op, 0, obj<cos_shaper_t>(r), m);
	    } },
	{ RTS_TYPE_COS_GLOBAL, "rts_cos_global_reporter",
	    [](int op, const struct cos_report *r) {
		    return op == OP_DELETE ? rts_cos_globaldelmlen() : rts_cosglobalmlen(obj<cos_global_cont>(r)->block->count);
	    },
	    [](int op, const struct cos_report *r, uint8_t *m) {
		    return op == OP_DELETE ? rts_cos_globaldelmput(m) : rts_cosglobalmput(op, 0, obj<cos_global_cont>(r), m);
	    } },
};

// Builds the topic's message and hands it to the subscribed sockets; the
// requester's own sockets take it only when they asked for their own
// changes (the delivery decides per socket, this only spares the build).
void cos_report_to(enum cos_topic t, struct rts_topic_list *list, int op, const struct cos_report *r)
{
	const struct cos_topic_msg &d = cos_topic_msgs[t];
	if (list == nullptr || LIST_EMPTY(list))
		return;
	if (!rts_topic_someone_takes(list, 0, d.type, LR_ANY))
		return;
	if (t == COS_T_GLOBAL && op != OP_DELETE) {
		const struct cos_global_cont *c = obj<cos_global_cont>(r);
		if (c == nullptr || c->block == nullptr) {
			log(LOG_ERR, "%s: No container or table\n", d.who);
			return;
		}
	}
	uint32_t len = d.len(op, r);
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(len, M_TEMP, M_NOWAIT | M_ZERO) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(list, 0, d.type);
		return;
	}
	uint32_t put = d.put(op, r, b);
	if (put != len) {
		free(b, M_TEMP);
		m_freem(m);
		if (t != COS_T_GLOBAL)
			panic("%s length mismatch", d.who);
		log(LOG_ERR, "%s: Could'nt build message!\n", d.who);
		return;
	}
	m_copyback(m, 0, (int)len, b);
	free(b, M_TEMP);
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
}

cos_listener_t *const cos_reporters[COS_NTOPICS] = {
	rts_cos_info_reporter, rts_cos_fabric_reporter, rts_cos_class_reporter, rts_cos_fragmap_reporter,
	rts_cos_policy_reporter, rts_cos_red_reporter, rts_cos_rewrt_reporter, rts_cos_policer_reporter,
	rts_cos_shaper_reporter, rts_cos_global_reporter,
};

int topic_cos_register(int unregister, struct rts_topic_list *list)
{
	return rts_cosregister(unregister, nullptr, list);
}

void cos_reporter_init(void *) { rts_topic_register[RTS_TOPIC_COS] = topic_cos_register; }

} // namespace

int rts_cos_info_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_INFO, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_fabric_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_FABRIC, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_class_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_CLASS, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_fragmap_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_FRAGMAP, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_policy_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_POLICY, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_red_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_RED, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_rewrt_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_REWRT, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_policer_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_POLICER, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_shaper_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_SHAPER, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}
int rts_cos_global_reporter(void *list, int op, const struct cos_report *r)
{
	cos_report_to(COS_T_GLOBAL, static_cast<struct rts_topic_list *>(list), op, r);
	return 0;
}

SYSINIT(cos_reporter, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_reporter_init, nullptr);

// Topics in the order info, fabric, class, fragmap, policy, red, rewrt,
// policer, shaper, global; the first full table (or missing pair) stops the
// walk and leaves the topics before it as they now are.
int rts_cosregister(int remove, void *, void *arg)
{
	for (int t = 0; t < COS_NTOPICS; t++)
		if (!cos_listener_register((enum cos_topic)t, remove, cos_reporters[t], arg))
			return 0;
	return 1;
}
