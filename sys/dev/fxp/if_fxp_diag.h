#ifndef _DEV_FXP_IF_FXP_DIAG_H_
#define _DEV_FXP_IF_FXP_DIAG_H_

// Management-port loopback diagnostics: a user payload goes out through a
// device as a train of frames of a private type, the frames that come back
// are collected and their payload copied back to the user.
#include <cstdint>

#include "sys/mutex.h"
#include "sys/types.h"

struct ifd_t;
struct mbuf;

inline constexpr int FXP_DIAG_MODE_SELF = 1;   // frames to the device's own address
inline constexpr int FXP_DIAG_MODE_DEST = 2;   // frames to the configured destination
inline constexpr int FXP_DIAG_MODE_ANY = 3;    // asks about either mode
inline constexpr int FXP_DIAG_MAX_REPLIES = 500;
inline constexpr uint32_t FXP_DIAG_MIN_LEN = 46, FXP_DIAG_MAX_LEN = 524288;
inline constexpr uint32_t FXP_DIAG_PAYLOAD = 1500;
inline constexpr int FXP_DIAG_HDR = 14;
// The frame type: 0xDEAD as the host (little-endian) stores it.
inline constexpr uint8_t FXP_DIAG_TYPE0 = 0xAD, FXP_DIAG_TYPE1 = 0xDE;
inline constexpr int FXP_DIAG_TIMEOUT_S = 5;
inline constexpr int FXP_DIAG_PRI = 88;

struct fxp_diag_state {
	int busy;
	void *chan;                        // the wait channel
	struct mtx *mtx;                   // the mutex slept on
	uint8_t dest[6];                   // mode 2
	struct mbuf *replies[FXP_DIAG_MAX_REPLIES];
	int nreplies;                      // stored, in arrival order
	int expected;                      // still to come
};

struct fxp_diag_ops {
	int (*mode_query)(struct ifd_t *ifd, int mode);
	int (*mode_set)(struct ifd_t *ifd, int mode, int on);
	void (*start)(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops);
};

// The user's request: payload source and destination, length.
struct fxp_diag_req {
	uvaddr_t src;
	uvaddr_t dst;
	uint32_t len;
};

int fxp_diag_set_dest_addr(struct fxp_diag_state *state, const uint8_t *address);
int fxp_diag_set_mode(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, int mode,
    const uint32_t *request);
int fxp_diag_send(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, int mode,
    const struct fxp_diag_req *request);
int fxp_diag_recv(struct ifd_t *ifd, struct fxp_diag_state *state, const struct fxp_diag_ops *ops, struct mbuf *m);

#endif
