// The loopback test of a management port: frames of the private type are
// queued straight onto the device's output queue, the driver sends them,
// and its receive path hands the test every frame while the test runs.
#include "sys/dev/fxp/if_fxp_diag.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/media/if_ether.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

const uint8_t *own_address(struct ifd_t *ifd)
{
	struct ether_dev *ed = ether_dev_of(ifd);
	return ed != nullptr ? ed->ed_mac : nullptr;
}

void flush_output(struct ifd_t *ifd)
{
	if (ifd->ifd_drv != nullptr) {
		struct ifqueue *q = &ifd->ifd_drv->snd;
		IF_LOCK(q);
		while (struct mbuf *m = ifq_dequeue_locked(q))
			m_freem(m);
		IF_UNLOCK(q);
	}
	if_setdrvflagbits(ifd, 0, IFD_DRV_OACTIVE);
}

void free_replies(struct fxp_diag_state *state, struct mbuf **replies, int n)
{
	for (int i = 0; i < n; i++) {
		m_freem(replies[i]);
		replies[i] = nullptr;
	}
	(void)state;
}

} // namespace

int fxp_diag_set_dest_addr(struct fxp_diag_state *state, const uint8_t *address)
{
	if (state == nullptr || address == nullptr)
		return EINVAL;
	memcpy(state->dest, address, sizeof(state->dest));
	return 0;
}

int fxp_diag_set_mode(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, int mode,
    const uint32_t *request)
{
	if (mode != FXP_DIAG_MODE_SELF && mode != FXP_DIAG_MODE_DEST)
		return EINVAL;
	if (request != nullptr && request[0] != 0) {
		if (ops->mode_query(ifd, FXP_DIAG_MODE_ANY) != 0)
			return EBUSY;
		flush_output(ifd);
		return ops->mode_set(ifd, mode, 1);
	}
	if (ops->mode_query(ifd, mode) == 0)
		return 0;
	if (state->busy)
		return EBUSY;
	return ops->mode_set(ifd, mode, 0);
}

int fxp_diag_send(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, int mode,
    const struct fxp_diag_req *request)
{
	if (mode != FXP_DIAG_MODE_SELF && mode != FXP_DIAG_MODE_DEST)
		return EINVAL;
	if (ops->mode_query(ifd, mode) == 0)
		return EINVAL;
	if (state->busy)
		return EBUSY;
	if (request->len < FXP_DIAG_MIN_LEN || request->len > FXP_DIAG_MAX_LEN)
		return EINVAL;
	const uint8_t *own = own_address(ifd);
	if (own == nullptr || ifd->ifd_drv == nullptr)
		return EINVAL;
	struct ifqueue *q = &ifd->ifd_drv->snd;
	int err = 0, frames = 0;
	static_assert(FXP_DIAG_MAX_LEN / FXP_DIAG_PAYLOAD < FXP_DIAG_MAX_REPLIES, "a reply slot for every frame");
	for (uint32_t off = 0; off < request->len; off += FXP_DIAG_PAYLOAD) {
		uint32_t chunk = request->len - off < FXP_DIAG_PAYLOAD ? request->len - off : FXP_DIAG_PAYLOAD;
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR);
		if (m == nullptr) {
			err = ENOMEM;
			break;
		}
		uint8_t *p = mtod(m, uint8_t *);
		memcpy(p, mode == FXP_DIAG_MODE_SELF ? own : state->dest, 6);
		memcpy(p + 6, own, 6);
		p[12] = FXP_DIAG_TYPE0;
		p[13] = FXP_DIAG_TYPE1;
		if ((err = copyin(request->src + off, p + FXP_DIAG_HDR, chunk)) != 0) {
			m_freem(m);
			break;
		}
		m->m_len = m->m_pkthdr.len = (int)chunk + FXP_DIAG_HDR;
		IF_LOCK(q);
		ifq_enqueue_locked(q, m);
		IF_UNLOCK(q);
		frames++;
	}
	struct mbuf *got[FXP_DIAG_MAX_REPLIES];
	int ngot = 0;
	if (err == 0) {
		mtx_lock(state->mtx);
		state->nreplies = 0;
		state->expected = frames;
		mtx_unlock(state->mtx);
		ops->start(ifd, state, ops);
		mtx_lock(state->mtx);
		state->busy = 1;
		// Replies may have come in start already; a wake-up without the
		// last one sleeps again.
		while (state->expected > 0 && err == 0)
			err = msleep(state->chan, state->mtx, FXP_DIAG_PRI, "diag_sleep", FXP_DIAG_TIMEOUT_S * hz);
		state->busy = 0;
		state->expected = 0;
		ngot = state->nreplies;
		for (int i = 0; i < ngot; i++) {
			got[i] = state->replies[i];
			state->replies[i] = nullptr;
		}
		state->nreplies = 0;
		mtx_unlock(state->mtx);
	}
	if (err == 0) {
		for (int i = 0; i < frames && err == 0; i++) {
			uint32_t off = (uint32_t)i * FXP_DIAG_PAYLOAD;
			uint32_t chunk = request->len - off < FXP_DIAG_PAYLOAD ? request->len - off : FXP_DIAG_PAYLOAD;
			if (i >= ngot || got[i] == nullptr) {
				err = EIO;
				break;
			}
			// A reply is what the wire gave back: never copy more than it
			// holds, nor more than this frame's part of the user's buffer.
			int have = got[i]->m_pkthdr.len - FXP_DIAG_HDR;
			uint32_t n = have < 0 ? 0 : (uint32_t)have < chunk ? (uint32_t)have : chunk;
			uint8_t buf[FXP_DIAG_PAYLOAD];
			m_copydata(got[i], FXP_DIAG_HDR, (int)n, buf);
			err = copyout(buf, request->dst + off, n);
		}
	}
	flush_output(ifd);
	free_replies(state, got, ngot);
	return err;
}

int fxp_diag_recv(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, struct mbuf *m)
{
	if (ops->mode_query(ifd, FXP_DIAG_MODE_ANY) == 0)
		return 0;
	const uint8_t *own = own_address(ifd);
	uint8_t hdr[FXP_DIAG_HDR];
	if (own == nullptr || m->m_pkthdr.len < FXP_DIAG_HDR) {
		m_freem(m);
		return 1;
	}
	m_copydata(m, 0, FXP_DIAG_HDR, hdr);
	if ((memcmp(hdr, own, 6) != 0 && memcmp(hdr, state->dest, 6) != 0) || memcmp(hdr + 6, own, 6) != 0) {
		m_freem(m);
		return 1;
	}
	mtx_lock(state->mtx);
	if (hdr[12] == FXP_DIAG_TYPE0 && hdr[13] == FXP_DIAG_TYPE1 && state->expected > 0 &&
	    state->nreplies < FXP_DIAG_MAX_REPLIES) {
		state->replies[state->nreplies++] = m;
		if (--state->expected == 0)
			wakeup(state->chan);
		m = nullptr;
	}
	mtx_unlock(state->mtx);
	if (m != nullptr)
		m_freem(m);
	return 1;
}
