// Stand-in delivery of decoded messages until the routing socket's own
// delivery layer provides rts_input_idl and rts_inputifstate_idl: a
// broadcast to the takers of a topic list and the append of one ifstate
// message to one socket, each with the socket's next sequence number.
// Drop this file when that layer lands.
#include "sys/netrtsock/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/mbuf.h"

void rts_input_idl(struct mbuf *chain, int proto, struct rts_topic_list *list, uint16_t lr, int, void *)
{
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	if (hdr != nullptr) {
		rtcb_listen_t *rl;
		LIST_FOREACH(rl, list, rl_topic) {
			if (!rts_listener_takes(rl, proto, current_rtcb, hdr->type, lr, rts_get_scope(hdr->flags)))
				continue;
			routecb_t *to = rl->rl_rtcb_p;
			to->rtcb_seq++;
			rts_sockappendmsg(chain, 1, to);   // on failure the reader sees the gap
		}
	}
	m_freem(chain);
}

int rts_inputifstate_idl(struct mbuf *chain, struct rts_ifstate *, routecb_t *rtcb)
{
	rtcb->rtcb_seq++;
	int err = rts_sockappendmsg(chain, 1, rtcb);
	if (err != 0) {
		rtcb->rtcb_seq--;
		return err;
	}
	m_freem(chain);
	return 0;
}
