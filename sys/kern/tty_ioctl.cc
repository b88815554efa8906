// Terminal requests: the device entry with the lock states, and the
// generic handler of the termios discipline.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/systm.h"
#include "sys/tty.h"

// Carries out terminal requests in layers. ttyioctl merges the lock state into a termios setting,
// then offers the request to the line discipline, and only an ENOIOCTL answer passes it on to
// ttioctl. There a background caller is held up first, then the driver's break and modem hooks get
// their turn, then the generic cases, and last ttcompat. The layers share the struct tty, whose
// flags, queues and t_termios they change in place, so ttyldoptim recomputes the input shortcut
// after each request.
int (*tty_constty_request)(struct tty *tp, int on, struct thread *td);

// The locked fields of a setting request keep their current values.
static void tty_apply_lock(struct tty *tp, struct termios *t, const struct termios *lt)
{
	const struct termios *cur = &tp->t_termios;
	// Bit by bit, a set lock bit picks the current value and a clear one the requested value. With
	// current 0101, lock 0011 and request 1010 the result is 0001 | 1000 = 1001. Control
	// characters and speeds have no such mask: a nonzero lock entry there freezes the whole value.
	t->c_iflag = (cur->c_iflag & lt->c_iflag) | (t->c_iflag & ~lt->c_iflag);
	t->c_oflag = (cur->c_oflag & lt->c_oflag) | (t->c_oflag & ~lt->c_oflag);
	t->c_cflag = (cur->c_cflag & lt->c_cflag) | (t->c_cflag & ~lt->c_cflag);
	t->c_lflag = (cur->c_lflag & lt->c_lflag) | (t->c_lflag & ~lt->c_lflag);
	for (int cc = 0; cc < NCCS; cc++)
		if (lt->c_cc[cc] != 0)
			t->c_cc[cc] = cur->c_cc[cc];
	if (lt->c_ispeed != 0)
		t->c_ispeed = cur->c_ispeed;
	if (lt->c_ospeed != 0)
		t->c_ospeed = cur->c_ospeed;
}

// Sets TS_CAN_BYPASS_L_RINT when no input setting needs bytes looked at one by one, which lets
// ptcwrite hand whole pieces to ttyinput_raw. BRKINT does no harm once IGNBRK is set, and PARMRK
// none once both IGNPAR and IGNBRK are. A discipline with its own l_rint must see each byte, hence
// the last test.
void ttyldoptim(struct tty *tp)
{
	struct termios *t = &tp->t_termios;
	if (!ISSET(t->c_iflag, ICRNL | IGNCR | IMAXBEL | INLCR | ISTRIP | IXON) &&
	    (!ISSET(t->c_iflag, BRKINT) || ISSET(t->c_iflag, IGNBRK)) &&
	    (!ISSET(t->c_iflag, PARMRK) || (t->c_iflag & (IGNPAR | IGNBRK)) == (IGNPAR | IGNBRK)) &&
	    !ISSET(t->c_lflag, ECHO | ICANON | IEXTEN | ISIG | PENDIN) && linesw[tp->t_line]->l_rint == ttyinput)
		tp->t_state |= TS_CAN_BYPASS_L_RINT;
	else
		tp->t_state &= ~TS_CAN_BYPASS_L_RINT;
}

int ttyioctl(struct cdev *dev, u_long cmd, void *data, int flag, struct thread *td)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	if (cmd == TIOCSETA || cmd == TIOCSETAW || cmd == TIOCSETAF) {
		const struct termios *lt = (minor(dev) & (uint32_t)MINOR_CALLOUT) ? &tp->t_lock_out : &tp->t_lock_in;
		// The caller's buffer is changed in place, so the discipline and ttioctl both see the
		// merged values.
		tty_apply_lock(tp, (struct termios *)data, lt);
	}
	int error = ttyld_ioctl(tp, cmd, data, flag, td);
	if (error == ENOIOCTL)
		error = ttioctl(tp, cmd, data, flag);
	// Runs even after an error, since a refused request can have changed the tty already, as a
	// failed TIOCSETD does.
	ttyldoptim(tp);
	if (error == ENOIOCTL)
		error = ENOTTY;
	return error;
}

// Picks the requests that act on the terminal, for which ttioctl stops a background caller; those
// that only read fall to the default and are answered at once.
static bool ttioctl_bgcheck(u_long cmd)
{
	switch (cmd) {
	case TIOCHPCL: case TIOCEXCL: case TIOCNXCL: case TIOCDRAIN: case TIOCSCTTY: case TIOCSTAT:
	case TIOCSTART: case TIOCSTOP: case TIOCCBRK: case TIOCSBRK: case TIOCSTI: case OTIOCSETD:
	case TIOCFLUSH: case TIOCSETD: case TIOCSDRAINWAIT: case TIOCCONS: case TIOCSPGRP: case TIOCLSET:
	case TIOCLBIC: case TIOCLBIS: case TIOCSETP: case TIOCSETN: case TIOCSETC: case TIOCSLTC:
	case TIOCSWINSZ: case TIOCSETA: case TIOCSETAW: case TIOCSETAF:
		return true;
	default:
		return false;
	}
}

static bool tty_isctty(struct proc *p, struct tty *tp)
{
	return p->p_pgrp != nullptr && p->p_pgrp->pg_session == tp->t_session && (p->p_flag & P_CONTROLT);
}

// Applies a termios request in stages: speeds, waiting, hardware, queues, then the remaining
// flags. Errors come only from the stages before the first store into t_termios, so a refused
// request leaves the old settings there.
static int ttioctl_setattr(struct tty *tp, u_long cmd, struct termios *t)
{
	struct termios *cur = &tp->t_termios;
	int error;
	// An input speed of 0 means "same as output": 0 with output 9600 gives 9600. If the output
	// speed is 0 too, the current output speed is taken.
	if (t->c_ispeed == 0)
		t->c_ispeed = t->c_ospeed != 0 ? t->c_ospeed : cur->c_ospeed;
	if (t->c_ispeed == 0)
		return EINVAL;
	// The wait comes before any change, so that output already queued leaves under the old
	// settings.
	if (cmd == TIOCSETAW || cmd == TIOCSETAF) {
		if ((error = ttywait(tp)) != 0)
			return error;
		if (cmd == TIOCSETAF)
			ttyflush(tp, FREAD_FLUSH);
	}
	if (!ISSET(t->c_cflag, CIGNORE)) {
		if (tp->t_param != nullptr && (error = tp->t_param(tp, t)) != 0)
			return error;
		// Turning CLOCAL on ends the wait for carrier. TS_ZOMBIE has to go before TS_CONNECTED is
		// worked out below, and sleepers on the tty, such as ptsopen, and its readers and writers
		// must test the state again.
		if (ISSET(t->c_cflag, CLOCAL) && !ISSET(cur->c_cflag, CLOCAL)) {
			tp->t_state &= ~TS_ZOMBIE;
			wakeup(tp);
			ttwakeup(tp);
			ttwwakeup(tp);
		}
		if ((ISSET(tp->t_state, TS_CARR_ON) || ISSET(t->c_cflag, CLOCAL)) && !ISSET(tp->t_state, TS_ZOMBIE))
			tp->t_state |= TS_CONNECTED;
		else
			tp->t_state &= ~TS_CONNECTED;
		cur->c_cflag = t->c_cflag;
		cur->c_ispeed = t->c_ispeed;
		// An output speed of 0 reaches t_param but is not stored, so the last real speed stays
		// available as the fallback above.
		if (t->c_ospeed != 0)
			cur->c_ospeed = t->c_ospeed;
		ttsetwater(tp);
	}
	// TIOCSETAF needs none of this, as it has just flushed the input.
	if (ISSET(t->c_lflag, ICANON) != ISSET(cur->c_lflag, ICANON) && cmd != TIOCSETAF) {
		if (ISSET(t->c_lflag, ICANON)) {
			// Bytes that came in raw have not been edited into lines; PENDIN marks them to be gone
			// through again.
			cur->c_lflag |= PENDIN;
		} else {
			// Everything pending goes to the raw queue, lines first.
			if (tp->t_rawq.c_cbreserved > 0 && tp->t_canq.c_cbreserved > 0) {
				// With "ab\n" in the canonical queue and "cd" in the raw one, catq appends the raw
				// bytes to the lines, and the swap makes "ab\ncd" the raw queue.
				struct clist tq;
				catq(&tp->t_rawq, &tp->t_canq);
				tq = tp->t_rawq;
				tp->t_rawq = tp->t_canq;
				tp->t_canq = tq;
			}
			cur->c_lflag &= ~PENDIN;
		}
		ttwakeup(tp);
	}
	cur->c_iflag = t->c_iflag;
	cur->c_oflag = t->c_oflag;
	// EXTPROC belongs to the pseudo-terminal's master side.
	if (ISSET(cur->c_lflag, EXTPROC))
		t->c_lflag |= EXTPROC;
	else
		t->c_lflag &= ~EXTPROC;
	// PENDIN is kept from the current flags, or a rescan asked for above would be lost.
	cur->c_lflag = t->c_lflag | (cur->c_lflag & PENDIN);
	// A sleeping raw reader waits by the old count and time and has to start over with the new
	// ones.
	if (t->c_cc[VMIN] != cur->c_cc[VMIN] || t->c_cc[VTIME] != cur->c_cc[VTIME])
		ttwakeup(tp);
	bcopy(t->c_cc, cur->c_cc, sizeof(t->c_cc));
	return 0;
}

int ttioctl(struct tty *tp, u_long cmd, void *data, int flag)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int error;

	if (ttioctl_bgcheck(cmd)) {
		// Tested again after each stop, because the caller's group may have come to the
		// foreground, or the terminal may have changed hands, in the meantime. Success with again
		// false lets the request go ahead from the background.
		for (;;) {
			if (!tty_isctty(p, tp) || p->p_pgrp == tp->t_pgrp)
				break;
			bool again;
			if ((error = tty_bgstop(tp, SIGTTOU, "ttybg1", &again)) != 0)
				return error;
			if (!again)
				break;
		}
	}

	if (tp->t_break != nullptr && (cmd == TIOCSBRK || cmd == TIOCCBRK)) {
		tp->t_break(tp, cmd == TIOCSBRK);
		return 0;
	}
	// The hook takes the bits to raise and the bits to drop, each one place lower than the TIOCM_
	// values. TIOCMSET with DTR alone gives v = 1, so DTR is raised and RTS dropped. Two zeros
	// change nothing and just return the state.
	if (tp->t_modem != nullptr) {
		switch (cmd) {
		case TIOCSDTR:
			tp->t_modem(tp, TIOCM_DTR >> 1, 0);
			return 0;
		case TIOCCDTR:
			tp->t_modem(tp, 0, TIOCM_DTR >> 1);
			return 0;
		case TIOCMSET: {
			int v = *(int *)data >> 1;
			tp->t_modem(tp, v & ((TIOCM_DTR | TIOCM_RTS) >> 1), ~v & ((TIOCM_DTR | TIOCM_RTS) >> 1));
			return 0;
		}
		case TIOCMBIS:
			tp->t_modem(tp, *(int *)data >> 1, 0);
			return 0;
		case TIOCMBIC:
			tp->t_modem(tp, 0, *(int *)data >> 1);
			return 0;
		case TIOCMGET:
			*(int *)data = (tp->t_modem(tp, 0, 0) << 1) | TIOCM_LE;
			return 0;
		}
	}

	switch (cmd) {
	case FIOASYNC:
		if (*(int *)data)
			tp->t_state |= TS_ASYNC;
		else
			tp->t_state &= ~TS_ASYNC;
		return 0;
	// Nothing to store: the read and write entries get non-blocking mode in their flag argument on
	// each call.
	case FIONBIO:
		return 0;
	case FIOSETOWN:
		if (tp->t_session != nullptr && !tty_isctty(p, tp))
			return ENOTTY;
		return fsetown(*(int *)data, &tp->t_sigio);
	case FIOGETOWN:
		if (tp->t_session != nullptr && !tty_isctty(p, tp))
			return ENOTTY;
		*(int *)data = fgetown(&tp->t_sigio);
		return 0;
	case FIONREAD:
		*(int *)data = ttnread(tp);
		return 0;
	case TIOCEXCL:
		tp->t_state |= TS_XCLUDE;
		return 0;
	case TIOCNXCL:
		tp->t_state &= ~TS_XCLUDE;
		return 0;
	case TIOCHPCL:
		tp->t_termios.c_cflag |= HUPCL;
		return 0;
	case TIOCDRAIN:
		return ttywait(tp);
	case TIOCFLUSH: {
		int flags = *(int *)data;
		if (flags == 0)
			flags = FREAD_FLUSH | FWRITE_FLUSH;
		else
			flags &= FREAD_FLUSH | FWRITE_FLUSH;
		ttyflush(tp, flags);
		return 0;
	}
	case TIOCCONS:
		if (tty_constty_request == nullptr)
			return ENXIO;
		return tty_constty_request(tp, *(int *)data, td);
	case TIOCGETA:
		*(struct termios *)data = tp->t_termios;
		return 0;
	case TIOCGETD:
		*(int *)data = tp->t_line;
		return 0;
	case TIOCGWINSZ:
		*(struct winsize *)data = tp->t_winsize;
		return 0;
	case TIOCGPGRP:
		if (!tty_isctty(p, tp))
			return ENOTTY;
		*(int *)data = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : NO_PID;
		return 0;
	case TIOCOUTQ:
		*(int *)data = tp->t_outq.c_cc;
		return 0;
	case TIOCSETA:
	case TIOCSETAW:
	case TIOCSETAF:
		return ttioctl_setattr(tp, cmd, (struct termios *)data);
	case TIOCSETD: {
		int t = *(int *)data;
		// The unsigned compare also turns away negative numbers: -1 becomes the largest value.
		if ((u_int)t >= (u_int)nlinesw)
			return ENXIO;
		if (t == tp->t_line)
			return 0;
		// The old discipline closes while t_line still names it. If the new one fails to open, the
		// caller gets its error although the terminal works again under TTYDISC.
		ttyld_close(tp, flag);
		tp->t_line = t;
		error = ttyld_open(tp, tp->t_dev);
		if (error != 0) {
			// Back to the termios discipline.
			tp->t_line = TTYDISC;
			(void)ttyld_open(tp, tp->t_dev);
		}
		return error;
	}
	case TIOCSTART:
		if (ISSET(tp->t_state, TS_TTSTOP) || ISSET(tp->t_termios.c_lflag, FLUSHO)) {
			tp->t_termios.c_lflag &= ~FLUSHO;
			// The flag has to be clear before ttstart, since a start routine such as ptsstart
			// returns at once while TS_TTSTOP is set.
			tp->t_state &= ~TS_TTSTOP;
			ttstart(tp);
		}
		return 0;
	case TIOCSTI:
		if ((flag & FREAD) == 0 && priv_check(td, PRIV_ROOT) != 0)
			return EPERM;
		if (!tty_isctty(p, tp) && priv_check(td, PRIV_ROOT) != 0)
			return EACCES;
		ttyld_rint(tp, *(uint8_t *)data);
		return 0;
	case TIOCSTOP:
		if (!ISSET(tp->t_state, TS_TTSTOP)) {
			tp->t_state |= TS_TTSTOP;
			if (tp->t_stop != nullptr)
				tp->t_stop(tp, 0);
		}
		return 0;
	case TIOCSCTTY: {
		sx_xlock(&proctree_lock);
		struct session *sess = p->p_pgrp->pg_session;
		// Only a session leader may take a terminal. Either neither side has one yet, or the
		// terminal already belongs to this session, in which case the request succeeds again
		// without a second reference.
		if (sess->s_leader != p ||
		    ((sess->s_ttyvp != nullptr || sess->s_ttyp != nullptr || tp->t_session != nullptr) &&
		        tp->t_session != sess)) {
			sx_xunlock(&proctree_lock);
			return EPERM;
		}
		if (sess->s_ttyp != tp) {
			tp->t_session = sess;
			tp->t_pgrp = p->p_pgrp;
			sess->s_ttyp = tp;
			ttyref(tp);
		}
		PROC_LOCK(p);
		p->p_flag |= P_CONTROLT;
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
		return 0;
	}
	case TIOCSPGRP: {
		if (!tty_isctty(p, tp))
			return ENOTTY;
		sx_slock(&proctree_lock);
		// pgfind returns the group with its mutex held. The tree lock stays held until t_pgrp is
		// stored, so the group can't go away in between.
		struct pgrp *pgrp = pgfind(*(int *)data);
		if (pgrp == nullptr) {
			sx_sunlock(&proctree_lock);
			return EPERM;
		}
		bool same = pgrp->pg_session == p->p_pgrp->pg_session;
		mtx_unlock(&pgrp->pg_mtx);
		if (!same) {
			sx_sunlock(&proctree_lock);
			return EPERM;
		}
		tp->t_pgrp = pgrp;
		sx_sunlock(&proctree_lock);
		return 0;
	}
	case TIOCSTAT:
		ttyinfo(tp);
		return 0;
	case TIOCSWINSZ:
		// Setting the same size again sends no signal.
		if (bcmp(&tp->t_winsize, data, sizeof(struct winsize)) != 0) {
			tp->t_winsize = *(struct winsize *)data;
			tty_pgsignal(tp, SIGWINCH, 1);
		}
		return 0;
	case TIOCSDRAINWAIT:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		// Seconds become ticks: 5 at hz 100 is 500. The wakeups let those waiting for output begin
		// again with the new limit.
		tp->t_timeout = *(int *)data * hz;
		wakeup(&tp->t_outq);
		wakeup(&tp->t_outq.c_cf);
		return 0;
	case TIOCGDRAINWAIT:
		*(int *)data = tp->t_timeout / hz;
		return 0;
	case TIOCSDTRWAIT:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		// The unit here is hundredths of a second: 300 at hz 1000 is 3000 ticks, and TIOCGDTRWAIT
		// turns that back into 300.
		tp->t_dtr_wait = *(int *)data * hz / 100;
		return 0;
	case TIOCGDTRWAIT:
		*(int *)data = tp->t_dtr_wait * 100 / hz;
		return 0;
	default:
		return ttcompat(tp, cmd, data, flag);
	}
}
