// Routing-socket options at level 17: topic subscriptions, the switch into
// and out of the asynchronous ifstate stream, sub-type masks, the socket's
// sequence, identity and permission bytes, and the trace controls.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Giant guards the registrations and counts.
rts_topic_register_fn *rts_topic_register[RTS_N_TOPICS];
// Listeners per topic. Going from 0 to 1 registers with the topic's event source, and going back
// to 0 unregisters.
uint32_t rts_topic_count[RTS_N_TOPICS];
// While one of these hooks is null, its option answers EOPNOTSUPP.
int (*rts_setifmulti_hook)(routecb_t *rtcb, const uint8_t *req);
int (*rts_set_filter_flags_hook)(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *req);
int (*rts_implicit_filter_set_hook)(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *req);

namespace {

int last_filter_install_duration;

// Topics that move into the ifstate stream in asynchronous mode: the low 32 and the high ones
// named here. The other topics keep their listen entries in both modes.
constexpr uint64_t STREAM_MASK = 0xffffffffull | (uint64_t)RTS_STREAM_HIGH << 32;
constexpr uint64_t NONSTREAM_MASK = (uint64_t)RTS_NONSTREAM_HIGH << 32;
constexpr uint32_t FILTER_REQ_LEN = 256;
constexpr uint8_t rts_bitcnt[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Adds up four bits at a time through the table: 0xf1 gives 1 + 4 = 5. An empty set gives 0.
uint32_t bitcount(uint64_t v)
{
	uint32_t n = 0;
	for (; v != 0; v >>= 4)
		n += rts_bitcnt[v & 0xf];
	return n;
}

// A request for one of these is logged and its bit dropped, but the call as a whole still
// succeeds.
bool topic_unsupported(uint32_t t)
{
	return t == 41 || t == 46 || t == 47 || t == 48 || t == 50 || t >= 55;
}

// Returns a pointer into the process, not a copy, and an empty string when there is no current
// process.
const char *proc_name(void)
{
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	return p != nullptr ? p->p_comm : "";
}

int proc_pid(void)
{
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	return p != nullptr ? p->p_pid : 0;
}

// The privilege is a bit in the same word as the subscriptions, so code that stores a new set has
// to carry it over.
bool privileged(const routecb_t *rtcb) { return (rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) != 0; }

// Copies of other sockets' write requests and the key-carrying topics.
constexpr uint64_t PRIV_TOPICS = 1ull << 17 | 1ull << 25 | 1ull << 26 | 1ull << 53;

int topic53_register(int unregister, struct rts_topic_list *list)
{
	return rts_inputregister(unregister, rts_inputreporter, list);
}

void rts_topic_call(uint32_t t, int unregister)
{
	if (rts_topic_register[t] == nullptr)
		return;
	// Topic 39 hands its source the listener list of topic 6, not its own.
	struct rts_topic_list *arg = t == 39 ? &rts_topics[6] : &rts_topics[t];
	rts_topic_register[t](unregister, arg);
}

// Undoes one subscription entry: off both lists, freed, and the source unregistered when it was
// the last listener. The bit in the socket's flags is left to the caller.
void listen_drop(rtcb_listen_t *rl)
{
	// Kept in a local because it is still needed after the entry is freed.
	uint32_t t = rl->rl_topicno;
	if (t == RTS_TOPIC_DWNMAP)
		rts_pfe_dwn_map_delete_listener(rl->rl_rtcb_p);
	LIST_REMOVE(rl, rl_topic);
	LIST_REMOVE(rl, rl_rtcb);
	free(rl, M_PCB);
	// The test for a positive count keeps the unsigned value from wrapping. Topic 24 is left out
	// here just as it is when its first listener arrives.
	if (rts_topic_count[t] > 0 && --rts_topic_count[t] == 0 && t != 24 && !topic_unsupported(t))
		rts_topic_call(t, 1);
}

rtcb_listen_t *listen_find(routecb_t *rtcb, uint32_t t)
{
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, &rtcb->rtcb_listen, rl_rtcb)
		if (rl->rl_topicno == t)
			return rl;
	return nullptr;
}

void options_init(void *)
{
	rts_topic_register[53] = topic53_register;
}

} // namespace

SYSINIT(rts_options, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, options_init, nullptr);
SYSCTL_INT(_net, OID_AUTO, last_filter_install_duration, CTLFLAG_RD, &last_filter_install_duration, 0,
    "ticks the last filter install took");

// The range test comes first because a shift by 64 or more is undefined.
bool rts_topic_needs_priv(uint32_t topic) { return topic < 64 && ((PRIV_TOPICS >> topic) & 1); }

// Compares the stored set with the wanted one and touches only the difference. Going from topics 1
// and 2 to 2 and 3 drops 1, adds 3, and leaves the entry of 2 with its sub-type mask. In
// asynchronous mode the work goes to rts_setasyncflags.
int rts_setflags(routecb_t *rtcb, uint32_t low, uint32_t high)
{
	if (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)
		return rts_setasyncflags(rtcb, low, high, rtcb->rtcb_async_mode);
	uint64_t old = rtcb->rtcb_flags;
	// A caller can neither gain nor lose the privileged bit through the request: it is stripped
	// here and then copied from the old flags.
	uint64_t nw = ((uint64_t)high << 32 | low) & ~RTCB_FLAG_PRIVILEGED;
	nw |= old & RTCB_FLAG_PRIVILEGED;
	uint32_t adds = bitcount(nw & ~old & STREAM_MASK), dels = bitcount(old & ~nw & STREAM_MASK);
	rtcb_listen_t *rl, *next;
	for (rl = LIST_FIRST(&rtcb->rtcb_listen); rl != nullptr; rl = next) {
		// Fetched first, because the drop frees the current entry.
		next = LIST_NEXT(rl, rl_rtcb);
		uint64_t bit = 1ull << rl->rl_topicno;
		if ((old & bit) && !(nw & bit))
			listen_drop(rl);
	}
	// Starts as the wanted set and loses the unsupported topics, so a later read of the flags
	// shows what was accepted.
	uint64_t stored = nw;
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		uint64_t bit = 1ull << t;
		if (!(nw & bit) || (old & bit))
			continue;
		if (topic_unsupported(t)) {
			log(LOG_NOTICE, "rts_setflags: unsupported rtsock type (%u) ignored, pid %d (%s)\n", t, proc_pid(),
			    proc_name());
			stored &= ~bit;
			continue;
		}
		// Allocated before the source is registered, so a failure leaves no registration without a
		// listener.
		rl = (rtcb_listen_t *)malloc(sizeof(*rl), M_PCB, M_WAITOK | M_ZERO);
		if (rl == nullptr) {
			log(LOG_ERR, "rts_setflags: out of entries, adds (%u) dels (%u) needed (%u), pid %d (%s)\n", adds,
			    dels, t, proc_pid(), proc_name());
			// Takes back the new bits from the failed topic upwards. At topic 5 the mask keeps
			// bits 0 to 4, so topics added before the failure stay subscribed and match their
			// entries; the drops already made also stand.
			rtcb->rtcb_flags = stored & ~(nw & ~old & ~((1ull << t) - 1));
			return ENOMEM;
		}
		// The first listener brings the source up before its entry is linked and counted.
		if (rts_topic_count[t] == 0 && t != 24)
			rts_topic_call(t, 0);
		rl->rl_rtcb_p = rtcb;
		rl->rl_topicno = (uint8_t)t;
		rl->rl_proto = rtcb->rtcb_proto;
		rl->rl_tag = rtcb->rtcb_tag;
		// A new subscription starts with an empty sub-type mask, which ROUTE_SUBTYPES fills later.
		rl->rl_subtypes = 0;
		LIST_INSERT_HEAD(&rtcb->rtcb_listen, rl, rl_rtcb);
		LIST_INSERT_HEAD(&rts_topics[t], rl, rl_topic);
		rts_topic_count[t]++;
	}
	rtcb->rtcb_flags = stored;
	return 0;
}

// Changes the topics of a socket that reads the ifstate stream, or opens the stream for it. The
// mode is passed in because rts_setasyncmode calls this before it stores the new one; a mode that
// differs from the stored one makes the whole set count as added.
int rts_setasyncflags(routecb_t *rtcb, uint32_t low, uint32_t high, uint32_t mode)
{
	uint64_t nw = (uint64_t)high << 32 | low;
	uint64_t stored = rtcb->rtcb_flags;
	struct rts_ifstate_client *client = rtcb->rtcb_client;
	if (client != nullptr) {
		if (mode & RTS_ASYNC_DEL_WINS)
			client->rts_ifcl_flags |= IFCL_FLAG_DEL_WINS_RTS;
		else
			client->rts_ifcl_flags &= ~IFCL_FLAG_DEL_WINS_RTS;
	}
	uint64_t add;
	// Same topics and same mode need no work. Same topics under another mode are gone through
	// again in full, which is how a stream opens after the wait for a resync.
	if (nw == stored && (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)) {
		if (mode == rtcb->rtcb_async_mode)
			return 0;
		add = nw;
	} else if (mode == rtcb->rtcb_async_mode)
		add = nw & ~stored;
	else
		add = nw;
	// The non-stream topics in the request do not concern the client; they are just stored with
	// the flags.
	add &= STREAM_MASK;
	if (add & (1ull << 36 | 1ull << 37)) {
		log(LOG_ERR, "setsockopt() failed (%s): Unsupported ifstate ROUTE_FLAGS flags=%#llx\n", proc_name(),
		    (unsigned long long)nw);
		return EINVAL;
	}
	// The delivery gate reads the subscription: it is stored before the
	// stream opens or widens, and put back when that fails.
	uint64_t keep = (nw & ~RTCB_FLAG_PRIVILEGED) | (stored & RTCB_FLAG_PRIVILEGED);
	// While the socket waits for its resync the topics are only stored. The client is opened from
	// them when the mode later changes to RTS_ASYNC_NEED_RESYNC.
	if ((mode & RTS_ASYNC_WAIT_TILL_RESYC) == 0) {
		if (add != 0) {
			uint64_t want = 0;
			// Turns subscription bits into the set of ifstate types that the client calls below
			// expect.
			rts_ifstate_interests_init((uint32_t)add, (uint32_t)(add >> 32), &want);
			if (client != nullptr) {
				// A client numbered above 63 is refused the registered types among the low 55. The
				// log names the lowest of them: a set of 0x28 gives type 3. The set is known not
				// to be zero there, as the bit scan requires.
				uint64_t inl = want & rts_ifstate_alloc_registry & ((1ull << 55) - 1);
				if (client->rts_ifcl_num > 63 && inl != 0) {
					log(LOG_ERR,
					    "setsockopt failed: Client [%d] expressing interest in ifstate [%d] set for max "
					    "[%d] bit \n",
					    (int)client->rts_ifcl_num, __builtin_ctzll(inl), 63);
					return EINVAL;
				}
				// A client caught up at its open is caught up on the types
				// it takes from now on too.
				uint64_t fresh = client->rts_ifcl_retrospect ? want & ~client->rts_ifcl_interest : 0;
				rtcb->rtcb_flags = keep;
				int error = rts_ifstate_set_interesting(client, (uint32_t)want, (uint32_t)(want >> 32));
				// Types new to a client that has already caught up need their existing state
				// replayed. If that fails, the interest in them is withdrawn and the old flags
				// return, so the socket is not left subscribed without the state.
				if (error == 0 && fresh != 0 && (error = rts_ifstate_retrospective_types(client, fresh)) != 0)
					rts_ifstate_del_interesting(client, (uint32_t)fresh, (uint32_t)(fresh >> 32));
				if (error != 0) {
					rtcb->rtcb_flags = stored;
					return error;
				}
			} else {
				rtcb->rtcb_flags = keep;
				// No client exists yet, so the first streamed topic creates it. The new client
				// then gets the flags that the start of this function could not set.
				int error = rts_ifstate_client_open(&rtcb->rtcb_client, IFSTATE_CLIENT_USER_DAEMON,
				    (uint32_t)want, (uint32_t)(want >> 32), (mode & RTS_ASYNC_SUPPRESS_DEL) != 0,
				    (mode & RTS_ASYNC_NEED_RESYNC) != 0, 0, (mode & RTS_ASYNC_LOW_NUMBER) != 0,
				    proc_name(), 0xffff);
				if (error != 0) {
					rtcb->rtcb_flags = stored;
					return error;
				}
				client = rtcb->rtcb_client;
				if (mode & RTS_ASYNC_DEL_WINS)
					client->rts_ifcl_flags |= IFCL_FLAG_DEL_WINS_RTS;
				if (rtcb->rtcb_filters != nullptr)
					client->rts_ifcl_flags |= IFCL_FLAG_RTSOCK;
			}
		}
		// Worked out from the flags as they were on entry, since the socket's own copy may already
		// hold the new set.
		uint64_t removed = stored & STREAM_MASK & ~nw;
		if (removed != 0 && client != nullptr) {
			// When all streamed topics go and none arrives, the client itself is closed; otherwise
			// it only loses interest in the types of the topics that went.
			if (add == 0 && removed == (stored & STREAM_MASK))
				rts_ifstate_client_close(client);
			else {
				uint64_t gone = 0;
				rts_ifstate_interests_init((uint32_t)removed, (uint32_t)(removed >> 32), &gone);
				rts_ifstate_del_interesting(client, (uint32_t)gone, (uint32_t)(gone >> 32));
			}
		}
	}
	rtcb->rtcb_flags = keep;
	return 0;
}

// Mode 0 leaves the stream, and any other value enters it or adjusts it. The new mode is stored
// last on the way in but first on the way out, because rts_setflags picks its path by the stored
// value.
int rts_setasyncmode(routecb_t *rtcb, uint32_t mode)
{
	uint32_t old = rtcb->rtcb_async_mode;
	struct socket *so = rtcb->rtcb_socket;
	if (mode == old)
		return 0;
	if (mode == 0) {
		// Must be cleared before the rts_setflags call below, which would otherwise go to the
		// stream code instead of building listen entries.
		rtcb->rtcb_async_mode = 0;
		uint64_t full = rtcb->rtcb_flags;
		if (full & STREAM_MASK) {
			// The streamed topics have no listen entries at this point. Taking their bits out
			// makes rts_setflags see them as new and create the entries.
			rtcb->rtcb_flags = full & NONSTREAM_MASK;
			rts_setflags(rtcb, (uint32_t)full, (uint32_t)(full >> 32));
		}
		if (rtcb->rtcb_client != nullptr)
			rts_ifstate_client_close(rtcb->rtcb_client);
		// Back to the ordinary buffer sizes. A failure is logged and does not stop the change of
		// mode.
		int error = soreserve(so, rts_sendspace, rts_recvspace);
		if (error != 0)
			log(LOG_ERR, "%s decreasing the default buffer space failed for id %d error %d\n",
			    "rts_setasyncmode", rtcb->rtcb_src_id, error);
		so->so_options &= ~(uint32_t)SO_IFSTATE_READ;
		return 0;
	}
	if ((mode & RTS_ASYNC_IFSTATE) == 0) {
		log(LOG_ERR,
		    "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_IFSTATE must be set in order for other flags to "
		    "be set, flags = 0x%x\n",
		    proc_name(), mode);
		return EINVAL;
	}
	// Asking for the resync ends the waiting state, so the wait bit is taken out of the mode. A
	// waiting socket may make no other change first, apart from going back to 0.
	if (mode & RTS_ASYNC_NEED_RESYNC)
		mode &= ~RTS_ASYNC_WAIT_TILL_RESYC;
	else if (old & RTS_ASYNC_WAIT_TILL_RESYC) {
		log(LOG_ERR,
		    "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_NEED_RESYNC must be the first async mode set "
		    "after RTS_ASYNC_WAIT_TILL_RESYC, flags = 0x%x\n",
		    proc_name(), mode);
		return EINVAL;
	}
	// An open client keeps running, and only its suppression of deletes is switched, if that bit
	// changed.
	if (rtcb->rtcb_client != nullptr) {
		if ((mode ^ old) & RTS_ASYNC_SUPPRESS_DEL)
			rts_ifstate_client_suppress_del(rtcb->rtcb_client, (mode & RTS_ASYNC_SUPPRESS_DEL) != 0);
	} else if ((rtcb->rtcb_flags & STREAM_MASK) &&
	    (!(old & RTS_ASYNC_IFSTATE) || ((old & RTS_ASYNC_WAIT_TILL_RESYC) && (mode & RTS_ASYNC_NEED_RESYNC)))) {
		uint64_t full = rtcb->rtcb_flags;
		// Opens the stream from the stored topics. On an error the function returns before the
		// mode or the socket options change.
		int error = rts_setasyncflags(rtcb, (uint32_t)full, (uint32_t)(full >> 32), mode);
		if (error != 0)
			return error;
		if (!(old & RTS_ASYNC_IFSTATE)) {
			// The streamed topics now arrive through the client, so their listen entries are
			// dropped to avoid a second delivery. The old mode is still stored, so this takes the
			// ordinary path.
			rts_setflags(rtcb, 0, (uint32_t)(full >> 32) & RTS_NONSTREAM_HIGH);
			// The call above narrowed the stored flags to the non-stream topics; the full set is
			// put back because delivery and later changes go by it.
			rtcb->rtcb_flags = full;
		}
	}
	if ((mode ^ old) & RTS_ASYNC_TRACE)
		log(LOG_INFO, "setsockopt(RTS_ASYNC_TRACE): Ifstate tracing option changed from %s to %s\n",
		    (old & RTS_ASYNC_TRACE) ? "on" : "off", (mode & RTS_ASYNC_TRACE) ? "on" : "off");
	if (rtcb->rtcb_client != nullptr && ((mode ^ old) & RTS_ASYNC_NEED_RESYNC))
		log(LOG_DEBUG, "setsockopt(RTS_ASYNC_NEED_RESYNC) ignored (%s): client already active\n", proc_name());
	so->so_options |= SO_IFSTATE_READ;
	int error = soreserve(so, rts_ifstate_sendspace, rts_ifstate_recvspace);
	if (error != 0)
		log(LOG_ERR, "%s: increasing the default buffer space failed for rtbid %d error %d\n", "rts_setasyncmode",
		    rtcb->rtcb_src_id, error);
	rtcb->rtcb_async_mode = mode;
	return 0;
}

// Byte 0 of the request is the topic, byte 1 the action, and bytes 4 to 11 the mask in
// little-endian order. The socket must already have a listen entry for the topic.
int rts_setsubtypes(routecb_t *rtcb, uint8_t *req)
{
	if (req == nullptr)
		return EINVAL;
	if (rtcb->rtcb_async_mode & RTS_ASYNC_IFSTATE)
		return EOPNOTSUPP;
	uint8_t topic = req[0], action = req[1];
	uint64_t mask = le64dec(req + 4);
	rtcb_listen_t *rl = topic < RTS_N_TOPICS ? listen_find(rtcb, topic) : nullptr;
	if (rl == nullptr) {
		log(LOG_DEBUG, "setsockopt() ROUTE_SUBTYPES failed: Not registered for type %d subtype %#llx ignored\n",
		    topic, (unsigned long long)mask);
		return EINVAL;
	}
	if (topic == 36)
		return EOPNOTSUPP;   // no sub-type events of that topic exist
	// Action 1 adds bits and action 2 removes them: a mask of 0x5 with 0x1 removed leaves 0x4.
	// Another action changes nothing and still returns 0.
	if (action == 1)
		rl->rl_subtypes |= mask;
	else if (action == 2)
		rl->rl_subtypes &= ~mask;
	return 0;
}

// Answers in place: the topic is read from byte 0 and its mask written to bytes 4 to 11 of the
// same buffer.
int rts_getsubtypes(routecb_t *rtcb, uint8_t *req)
{
	if (rtcb == nullptr || req == nullptr)
		return EINVAL;
	rtcb_listen_t *rl = req[0] < RTS_N_TOPICS ? listen_find(rtcb, req[0]) : nullptr;
	if (rl == nullptr)
		return EINVAL;
	le64enc(req + 4, rl->rl_subtypes);
	return 0;
}

namespace {

// An option shorter than four bytes fails, and then the caller's value is left as it was.
int copyin_u32(struct sockopt *sopt, uint32_t *v)
{
	uint8_t b[4];
	int error = sooptcopyin(sopt, b, 4, 4);
	if (error == 0)
		*v = le32dec(b);
	return error;
}

int copyout_u32(struct sockopt *sopt, uint32_t v)
{
	uint8_t b[4];
	le32enc(b, v);
	return sooptcopyout(sopt, b, 4);
}

int ctl_get(routecb_t *rtcb, struct sockopt *sopt)
{
	uint8_t b[12];
	switch (sopt->sopt_name) {
	case ROUTE_FLAGS:
		le64enc(b, rtcb->rtcb_flags);
		return sooptcopyout(sopt, b, 8);
	case ROUTE_SEQ:
		// The socket holds one less than the number that was set: setting 100 stores 99, and this
		// reads 100 again.
		return copyout_u32(sopt, rtcb->rtcb_seq + 1);
	case ROUTE_SENDER_ID:
		return sooptcopyout(sopt, &rtcb->rtcb_sender_id, 1);
	case ROUTE_VERSIONS:
		return sooptcopyout(sopt, rts_versions, RTS_N_MSGPROC);
	case ROUTE_OWN_TYPES:
		le64enc(b, rtcb->rtcb_own_types);
		return sooptcopyout(sopt, b, 8);
	case ROUTE_ASYNC_MODE:
		return copyout_u32(sopt, rtcb->rtcb_async_mode);
	// This read needs input as well, because the caller names the topic in the buffer that
	// receives the answer.
	case ROUTE_SUBTYPES: {
		int error = sooptcopyin(sopt, b, 12, 12);
		if (error == 0)
			error = rts_getsubtypes(rtcb, b);
		return error != 0 ? error : sooptcopyout(sopt, b, 12);
	}
	case ROUTE_VETO_MODE:
		// When both options are on, the no-wait one is reported.
		return copyout_u32(sopt, (rtcb->rtcb_opts & RTCB_OPT_VETO_NOWAIT)   ? 1
			: (rtcb->rtcb_opts & RTCB_OPT_VETO_EXEMPT)                   ? 3
										     : 0);
	case ROUTE_NHLIST_ATTR:
		le16enc(b, rtcb->rtcb_nhlist_attr);
		return sooptcopyout(sopt, b, 2);
	case ROUTE_LRID_VALIDATE:
		return copyout_u32(sopt, (rtcb->rtcb_opts & RTCB_OPT_LRID_CHECK) ? 1 : 0);
	default:
		return ENOPROTOOPT;
	}
}

} // namespace

// Privilege is needed only for restricted topics that the socket does not have yet, so a request
// that repeats or drops one passes without it.
int rts_setflags_asked(routecb_t *rtcb, uint64_t nw)
{
	if (!privileged(rtcb) && (nw & ~rtcb->rtcb_flags & PRIV_TOPICS))
		return EPERM;
	return rts_setflags(rtcb, (uint32_t)nw, (uint32_t)(nw >> 32));
}

namespace {

// The size must match exactly. The request lives in a temporary buffer that is freed on return, so
// a hook has to copy what it wants to keep.
int ctl_filter(routecb_t *rtcb, struct sockopt *sopt, int (*hook)(routecb_t *, struct sockopt *, const uint8_t *))
{
	if (sopt->sopt_valsize != FILTER_REQ_LEN)
		return EINVAL;
	uint8_t *req = (uint8_t *)malloc(FILTER_REQ_LEN, M_TEMP, M_WAITOK);
	if (req == nullptr)
		return ENOMEM;
	int error = sooptcopyin(sopt, req, FILTER_REQ_LEN, FILTER_REQ_LEN);
	if (error == 0)
		error = hook != nullptr ? hook(rtcb, sopt, req) : EOPNOTSUPP;
	free(req, M_TEMP);
	return error;
}

int ctl_set(routecb_t *rtcb, struct sockopt *sopt)
{
	uint8_t b[12];
	uint32_t v = 0;
	int error;
	int name = sopt->sopt_name;
	// Global trace controls and the global implicit filter act for every
	// socket: only privileged sockets may change them.
	if ((name == ROUTE_TRACE_THROTTLE || name == ROUTE_TRACE_NOTIFY || name == ROUTE_TRACE_LOCK_CHAIN ||
		name == ROUTE_TRACE_LOCK_RECORD || name == ROUTE_IMPLICIT_FILTER) &&
	    !privileged(rtcb))
		return EPERM;
	switch (name) {
	case ROUTE_FLAGS: {
		if ((error = sooptcopyin(sopt, b, 8, 8)) != 0)
			return error;
		return rts_setflags_asked(rtcb, le64dec(b));
	}
	case ROUTE_IFMULTI:
		// A socket with protocol 0 cannot use this option and is refused before its data is read.
		if (rtcb->rtcb_proto == 0)
			return EPROTOTYPE;
		if ((error = sooptcopyin(sopt, b, 8, 8)) != 0)
			return error;
		return rts_setifmulti_hook != nullptr ? rts_setifmulti_hook(rtcb, b) : EOPNOTSUPP;
	case ROUTE_SEQ:
		error = copyin_u32(sopt, &v);
		if (error == 0)
			rtcb->rtcb_seq = v;
		rtcb->rtcb_seq--;
		return error;
	case ROUTE_SENDER_ID:
		return sooptcopyin(sopt, &rtcb->rtcb_sender_id, 1, 1);
	case ROUTE_OWN_TYPES:
		if ((error = sooptcopyin(sopt, b, 8, 8)) == 0)
			rtcb->rtcb_own_types = le64dec(b);
		return error;
	case ROUTE_ASYNC_MODE:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		return rts_setasyncmode(rtcb, v);
	case ROUTE_SLAVE_PERMS:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		// The low four bits must be 12, 13 or 15, and bit 0x40 may be added, so the accepted
		// values are 12, 13, 15, 76, 77 and 79.
		if ((v & ~0x4fu) != 0 || ((v & 0xf) != 12 && (v & 0xf) != 13 && (v & 0xf) != 15))
			return EINVAL;
		rtcb->rtcb_slave_perms = (uint8_t)v;
		return 0;
	case ROUTE_SUBTYPES:
		if ((error = sooptcopyin(sopt, b, 12, 12)) != 0)
			return error;
		return rts_setsubtypes(rtcb, b);
	case ROUTE_FILTER: {
		// The time covers the copy and the hook, and is recorded whether or not the install
		// succeeds.
		int start = ticks;
		error = ctl_filter(rtcb, sopt, rts_set_filter_flags_hook);
		last_filter_install_duration = ticks - start;
		return error;
	}
	case ROUTE_MASTER_PERMS:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		if (v != 12 && v != 63)
			return EINVAL;
		rtcb->rtcb_master_perms = (uint8_t)v;
		return 0;
	case ROUTE_TRACE_THROTTLE:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		return rts_ifstate_set_ifstate_trace_throttle_lim((int)v);
	case ROUTE_TRACE_NOTIFY:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		error = rts_iftrace_register_for_notification(rtcb, (int)v);
		if (error == 0 && v == 0)
			rtcb->rtcb_trace_notify = RTCB_TRACE_REGISTERED;
		return error;
	case ROUTE_TRACE_LOCK_CHAIN:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		rts_ifstate_tracerec_lock_chain((int)v);
		return 0;
	case ROUTE_VETO_MODE:
		error = copyin_u32(sopt, &v);
		if (error != 0)
			return error;
		// Two independent switches share this option: 1 and 0 turn no-wait on and off, 3 and 2 do
		// the same for the exemption. After 3, a 0 leaves the exemption on and a read still gives
		// 3. Other values are accepted without effect.
		if (v == 1)
			rtcb->rtcb_opts |= RTCB_OPT_VETO_NOWAIT;
		else if (v == 0)
			rtcb->rtcb_opts &= ~RTCB_OPT_VETO_NOWAIT;
		else if (v == 3)
			rtcb->rtcb_opts |= RTCB_OPT_VETO_EXEMPT;
		else if (v == 2)
			rtcb->rtcb_opts &= ~RTCB_OPT_VETO_EXEMPT;
		return 0;
	case ROUTE_LOCAL_SLAVE_PERMS:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		if (v != 48 && v != 60)
			return EINVAL;
		rtcb->rtcb_local_slave_perms = (uint8_t)v;
		return 0;
	case ROUTE_IMPLICIT_FILTER:
		return ctl_filter(rtcb, sopt, rts_implicit_filter_set_hook);
	// Reads no data and clears the bit of this socket alone, which is why it is not among the
	// privileged options above.
	case ROUTE_IMPLICIT_FILTER_OFF:
		rtcb->rtcb_opts &= ~RTCB_OPT_IFILTER;
		return 0;
	case ROUTE_TRACE_LOCK_RECORD:
		if ((error = copyin_u32(sopt, &v)) != 0)
			return error;
		// Zero passes null instead of looking up a record.
		rts_ifstate_tracerec_lock_record(v != 0 ? rts_ifstate_tracerec_find(v) : nullptr);
		return 0;
	case ROUTE_NHLIST_ATTR:
		if ((error = sooptcopyin(sopt, b, 2, 2)) == 0)
			rtcb->rtcb_nhlist_attr = le16dec(b);
		return error;
	case ROUTE_LRID_VALIDATE:
		if ((error = copyin_u32(sopt, &v)) == 0 && v != 0)
			rtcb->rtcb_opts |= RTCB_OPT_LRID_CHECK;
		return error;
	default:
		return ENOPROTOOPT;
	}
}

} // namespace

// Requires the routing level and an attached control block. A direction that is neither get nor
// set is accepted and does nothing.
int rts_ctloutput(struct socket *so, struct sockopt *sopt)
{
	routecb_t *rtcb = sotortcb(so);
	if (sopt->sopt_level != AF_ROUTE || rtcb == nullptr)
		return EINVAL;
	if (sopt->sopt_dir == SOPT_GET)
		return ctl_get(rtcb, sopt);
	if (sopt->sopt_dir == SOPT_SET)
		return ctl_set(rtcb, sopt);
	return 0;
}

// Drops every subscription of a socket (at detach).
void rts_listen_drop_all(routecb_t *rtcb)
{
	rtcb_listen_t *rl;
	// Starts from the head each time because the drop unlinks and frees the entry. The socket's
	// flags keep their topic bits, so this suits a socket that is going away.
	while ((rl = LIST_FIRST(&rtcb->rtcb_listen)) != nullptr)
		listen_drop(rl);
}
