// Pseudo-terminals: a master node "ptyXY" through which a program plays
// the terminal's hardware, and a slave node "ttyXY", an ordinary terminal
// under the termios discipline. Also the node "tty", the caller's
// controlling terminal.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Joins two device nodes through one struct tty, reached from the si_drv1 of both. What the master
// writes enters the tty as input for the slave to read, and what the slave writes waits in t_outq
// until ptcread takes it. Each side wakes the other after moving data, and ptcwakeup serves the
// master's sleepers, pollers and knotes alike. The master has to open first: ptcopen makes the
// pair or takes up an old one, and a non-null t_oproc marks the master as present. Status for the
// master travels apart from the data, in pt_send and pt_ucntl.
MALLOC_DEFINE(M_PTY, "ptys", "pty data structures");

// The pair's flags.
static constexpr int PF_PKT = 0x08;       // packet mode
// Set by ptsstop and cleared by ptsstart, so that one stop is answered by one TIOCPKT_START,
// however often output is started.
static constexpr int PF_STOPPED = 0x10;   // output stopped
// Remembers what the master was last told, so ptsioctl reports a change and not each request.
static constexpr int PF_NOSTOP = 0x40;    // the no-stop state was announced
// Excludes packet mode, because both modes put a byte of their own in front of what the master
// reads.
static constexpr int PF_UCNTL = 0x80;     // user-control mode

// One per pair, hung on the tty's t_sc. It outlives the master's close, and the next ptcopen finds
// it again and resets its modes.
struct ptsc {
	int pt_flags;
	struct selinfo pt_selr, pt_selw;   // the master's readers and writers
	// Bits gather here even outside packet mode, and several events can share one byte. ptcread
	// delivers it in packet mode only and then clears it; zero means nothing is pending.
	uint8_t pt_send;                   // pending packet byte (TIOCPKT_*)
	uint8_t pt_ucntl;                  // pending user-control byte
	struct tty *pt_tty;
	struct cdev *devs, *devc;          // slave and master nodes
	struct prison *pt_prison;          // the jail of the master's opener
};

// A unit is 32 times the index in pty_names plus the index in pty_units, 8 * 32 = 256 names in
// all. Unit 35 is 35 / 32 = 1, "q", and 35 % 32 = 3, "3", so its slave is "ttyq3".
static const char pty_names[] = "pqrsPQRS";
static const char pty_units[] = "0123456789abcdefghijklmnopqrstuv";

// Sleep channels of the master's reader and writer.
static void *ptc_read_chan(struct tty *tp) { return &tp->t_outq.c_cl; }
static void *ptc_write_chan(struct tty *tp) { return &tp->t_rawq.c_cl; }

static d_open_t ptsopen, ptcopen;
static d_close_t ptsclose, ptcclose;
static d_rdwr_t ptsread, ptswrite, ptcread, ptcwrite;
static d_ioctl_t ptsioctl, ptcioctl;
static d_poll_t ptcpoll;
static d_kqfilter_t ptckqfilter;

static struct cdevsw pts_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT | SW_TTY,
	.d_name = "pts",
	.d_open = ptsopen,
	.d_close = ptsclose,
	.d_read = ptsread,
	.d_write = ptswrite,
	.d_ioctl = ptsioctl,
	.d_poll = ttypoll,
	.d_kqfilter = ttykqfilter,
};

static struct cdevsw ptc_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT | SW_TTY,
	.d_name = "ptc",
	.d_open = ptcopen,
	.d_close = ptcclose,
	.d_read = ptcread,
	.d_write = ptcwrite,
	.d_ioctl = ptcioctl,
	.d_poll = ptcpoll,
	.d_kqfilter = ptckqfilter,
};

// Both results are null on a node that has no pair yet, so callers test the returned pointer
// before they touch the tty.
static struct ptsc *pty_pair(struct cdev *dev, struct tty **tpp)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	*tpp = tp;
	return tp != nullptr ? (struct ptsc *)tp->t_sc : nullptr;
}

// The flag is seen from the master: FREAD wakes those waiting to read the slave's output, FWRITE
// those waiting for room in its input.
static void ptcwakeup(struct tty *tp, int flag)
{
	struct ptsc *pt = (struct ptsc *)tp->t_sc;
	if (flag & FREAD) {
		selwakeuppri(&pt->pt_selr, TTIPRI);
		wakeup(ptc_read_chan(tp));
		KNOTE_UNLOCKED(&pt->pt_selr.si_note, 0);
	}
	if (flag & FWRITE) {
		selwakeuppri(&pt->pt_selw, TTOPRI);
		wakeup(ptc_write_chan(tp));
		KNOTE_UNLOCKED(&pt->pt_selw.si_note, 0);
	}
}

// The tty's output routine. There is no hardware to feed, so the bytes stay in t_outq and the
// master's reader is woken to fetch them.
static void ptsstart(struct tty *tp)
{
	struct ptsc *pt = (struct ptsc *)tp->t_sc;
	if (ISSET(tp->t_state, TS_TTSTOP))
		return;
	if (pt->pt_flags & PF_STOPPED) {
		pt->pt_flags &= ~PF_STOPPED;
		pt->pt_send = TIOCPKT_START;
	}
	ptcwakeup(tp, FREAD);
}

// Called with 0 to stop output, or with flush bits when queues are thrown away. A flush also
// forgets an earlier stop, so no TIOCPKT_START follows it.
static void ptsstop(struct tty *tp, int flush)
{
	struct ptsc *pt = (struct ptsc *)tp->t_sc;
	int flag = 0;
	if (flush == 0) {
		pt->pt_send |= TIOCPKT_STOP;
		pt->pt_flags |= PF_STOPPED;
		// A packet-mode master waiting in read or poll must see the byte.
		if (pt->pt_flags & PF_PKT)
			flag = FREAD;
	} else {
		pt->pt_flags &= ~PF_STOPPED;
		// The flush bits go into the packet byte unchanged, which relies on the FREAD_FLUSH and
		// FWRITE_FLUSH bits being those of the TIOCPKT_ names.
		pt->pt_send |= (uint8_t)(flush & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE));
		// A flushed input side frees the master's writer, a flushed
		// output side has news for its reader.
		if (flush & FREAD_FLUSH)
			flag |= FWRITE;
		if (flush & FWRITE_FLUSH)
			flag |= FREAD;
	}
	if (flag != 0)
		ptcwakeup(tp, flag);
}

// One wait at a time makes a pair; the others find it made.
static int pty_init_busy;

// Makes the tty, the slave node and the ptsc behind a master node, once per node. The allocations
// can sleep, so the busy flag keeps a second opener from building a rival pair.
static struct tty *ptyinit(struct cdev *devc, struct thread *td)
{
	while (pty_init_busy)
		tsleep(&pty_init_busy, PZERO, "ptyini", 0);
	// Read only after the wait, as the thread waited for may have made this very pair.
	struct tty *tp = (struct tty *)devc->si_drv1;
	if (tp != nullptr)
		return tp;
	pty_init_busy = 1;
	int n = dev2unit(devc);
	struct ptsc *pt = (struct ptsc *)malloc(sizeof(*pt), M_PTY, M_WAITOK | M_ZERO);
	knlist_init(&pt->pt_selr.si_note, nullptr, nullptr, nullptr, nullptr);
	knlist_init(&pt->pt_selw.si_note, nullptr, nullptr, nullptr, nullptr);
	// The slave is the master opener's, like a login's terminal, not
	// readable by anyone else.
	pt->devs = make_dev(&pts_cdevsw, n, td->td_ucred->cr_uid, GID_TTY, 0620, "tty%c%c", pty_names[n / 32],
	    pty_units[n % 32]);
	pt->devc = devc;
	pt->pt_tty = tp = ttyalloc();
	tp->t_sc = pt;
	tp->t_mdev = pt->devs;
	tp->t_devunit = (u_int)n;
	// The nodes get the tty last, when it is fully set up, since a non-null si_drv1 is what tells
	// others that the pair is usable.
	pt->devs->si_drv1 = tp;
	devc->si_drv1 = tp;
	pty_init_busy = 0;
	wakeup(&pty_init_busy);
	return tp;
}

static int ptsopen(struct cdev *dev, int flag, int, struct thread *td)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	// Only the first open sets the default modes; a later one must not disturb a terminal in use.
	if (!ISSET(tp->t_state, TS_ISOPEN))
		ttyinitmode(tp, 1, 0);
	else if (ISSET(tp->t_state, TS_XCLUDE) && priv_check(td, PRIV_ROOT) != 0)
		return EBUSY;
	// The slave belongs to the jail of whoever opened the master, so an opener from another jail
	// needs privilege.
	if (pt->pt_prison != td->td_ucred->cr_prison && priv_check(td, PRIV_ROOT) != 0)
		return EBUSY;
	if (tp->t_oproc != nullptr)
		ttyld_modem(tp, 1);
	// Without a master there is no carrier, and the open sleeps on the tty until ptcopen raises
	// it. FNONBLOCK skips the wait.
	while (!ISSET(tp->t_state, TS_CARR_ON)) {
		if (flag & FNONBLOCK)
			break;
		int error = ttysleep(tp, tp, TTIPRI | PCATCH, "ptsopn", 0);
		if (error != 0)
			return error;
	}
	int error = ttyld_open(tp, dev);
	// The master's reader and writer treat a slave that isn't open as having no data and no room,
	// so both must look again now.
	if (error == 0)
		ptcwakeup(tp, FREAD | FWRITE);
	return error;
}

static int ptsclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	// Called at the slave node's last close only; a master that does not
	// read keeps it waiting no longer.
	tp->t_timeout = 2;
	// tty_close follows even if the discipline reports an error, and that error is what the caller
	// gets.
	int error = ttyld_close(tp, flag);
	(void)tty_close(tp);
	return error;
}

static int ptsread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	int error = 0;
	// With the master gone nothing is copied and the read returns 0, which is end of file.
	if (tp->t_oproc != nullptr)
		error = ttyld_read(tp, uio, flag);
	// Reading may have made room in the input queues, which is what a blocked ptcwrite sleeps for.
	ptcwakeup(tp, FWRITE);
	return error;
}

static int ptswrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	if (tp->t_oproc == nullptr)
		return EIO;
	return ttyld_write(tp, uio, flag);
}

static int ptcopen(struct cdev *dev, int, int, struct thread *td)
{
	if (dev2unit(dev) < 0 || dev2unit(dev) >= NPTY)
		return ENXIO;
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		tp = ptyinit(dev, td);
	if (tp == nullptr || tp->t_refcnt == 0)
		return ENXIO;
	struct ptsc *pt = (struct ptsc *)tp->t_sc;
	// One master at a time: t_oproc stays set from this open until ptcclose.
	if (tp->t_oproc != nullptr)
		return EIO;
	tp->t_timeout = -1;
	// The hooks are in place before the carrier rises, so a slave woken in ptsopen finds a working
	// master.
	tp->t_oproc = ptsstart;
	tp->t_stop = ptsstop;
	(void)ttyld_modem(tp, 1);
	tp->t_termios.c_lflag &= ~EXTPROC;
	struct prison *pr = td->td_ucred->cr_prison;
	// The new jail is held before the old one is released; if both are the same, the count can't
	// drop to zero in between.
	if (pr != nullptr)
		prison_hold(pr);
	if (pt->pt_prison != nullptr)
		prison_free(pt->pt_prison);
	pt->pt_prison = pr;
	// The slave goes to whoever holds the master now.
	dev_setowner(pt->devs, td->td_ucred->cr_uid, GID_TTY, 0620);
	// A reused pair must not start in the modes of its previous master or hand over its unread
	// status.
	pt->pt_flags = 0;
	pt->pt_send = 0;
	pt->pt_ucntl = 0;
	return 0;
}

static int ptcclose(struct cdev *dev, int, int, struct thread *)
{
	struct tty *tp = (struct tty *)dev->si_drv1;
	if (tp == nullptr)
		return ENXIO;
	(void)ttyld_modem(tp, 0);
	// The slave hangs up whatever its CLOCAL says.
	if (ISSET(tp->t_state, TS_ISOPEN)) {
		// Dropping the carrier alone would not end a CLOCAL terminal. TS_ZOMBIE also keeps
		// ttioctl_setattr from turning TS_CONNECTED on again while CLOCAL merely stays set.
		tp->t_state &= ~(TS_CARR_ON | TS_CONNECTED);
		tp->t_state |= TS_ZOMBIE;
		ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
	}
	// From here on slave reads give end of file, slave writes give EIO, and a new master may open.
	tp->t_oproc = nullptr;
	return 0;
}

// A read returns either one status event or data, never both. A pending packet byte goes first,
// then a user-control byte, then output, and output stopped by TS_TTSTOP is held back.
static int ptcread(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	int error = 0;
	for (;;) {
		if (ISSET(tp->t_state, TS_ISOPEN)) {
			if ((pt->pt_flags & PF_PKT) && pt->pt_send != 0) {
				uint8_t send = pt->pt_send;
				if ((error = ureadc(send, uio)) != 0)
					return error;
				// The byte is followed by as much of the current termios as the buffer still
				// holds.
				if (send & TIOCPKT_IOCTL) {
					int cc = uio->uio_resid < (int)sizeof(tp->t_termios) ? uio->uio_resid
					                                                     : (int)sizeof(tp->t_termios);
					(void)uiomove(&tp->t_termios, cc, uio);
				}
				// Cleared only after the byte was handed over, so a failed copy leaves it pending
				// for the next read.
				pt->pt_send = 0;
				return 0;
			}
			if ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl != 0) {
				if ((error = ureadc(pt->pt_ucntl, uio)) != 0)
					return error;
				pt->pt_ucntl = 0;
				return 0;
			}
			if (tp->t_outq.c_cc > 0 && !ISSET(tp->t_state, TS_TTSTOP))
				break;
		}
		// Tested after the data, so what is left in the queue of an open slave is read before end
		// of file is reported.
		if (!ISSET(tp->t_state, TS_CONNECTED))
			return 0;
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		if ((error = tsleep(ptc_read_chan(tp), TTIPRI | PCATCH, "ptcin", 0)) != 0)
			return error;
	}
	// The leading byte tells data from status and uses up room: a 5-byte packet read of "hello"
	// returns TIOCPKT_DATA and "hell", and the "o" waits for the next read.
	if (pt->pt_flags & (PF_PKT | PF_UCNTL))
		error = ureadc(TIOCPKT_DATA, uio);
	uint8_t buf[OBUFSIZ];
	while (uio->uio_resid > 0 && error == 0) {
		int want = uio->uio_resid < (int)sizeof(buf) ? uio->uio_resid : (int)sizeof(buf);
		int cc = q_to_b(&tp->t_outq, buf, want);
		if (cc <= 0)
			break;
		error = uiomove(buf, cc, uio);
	}
	// The emptied queue may let a sleeping slave writer go on.
	ttwwakeup(tp);
	return error;
}

// The slave's input is full: raw plus canonical at the limit with a line
// to read, or no lines to wait for.
static bool pty_input_full(struct tty *tp)
{
	// In canonical mode without a finished line the slave can't read yet. Blocking the master then
	// would hang both, as the line end it still has to write would never arrive.
	return tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG - 2 &&
	       (tp->t_canq.c_cc > 0 || !ISSET(tp->t_termios.c_lflag, ICANON));
}

// Feeds the master's bytes to the slave's input a buffer at a time. cc counts bytes copied in but
// not yet accepted, cnt those accepted; both outlast a sleep, so the loop resumes where it
// stopped.
static int ptcwrite(struct cdev *dev, struct uio *uio, int flag)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	uint8_t buf[OBUFSIZ];
	uint8_t *cp = buf;
	int cc = 0, cnt = 0, error = 0;
	for (;;) {
		bool blocked = !ISSET(tp->t_state, TS_ISOPEN);
		while (!blocked && (uio->uio_resid > 0 || cc > 0)) {
			if (cc == 0) {
				cc = uio->uio_resid < (int)sizeof(buf) ? uio->uio_resid : (int)sizeof(buf);
				cp = buf;
				if ((error = uiomove(buf, cc, uio)) != 0) {
					cc = 0;
					goto out;
				}
				// The slave closed while the copy waited.
				if (!ISSET(tp->t_state, TS_ISOPEN)) {
					error = EIO;
					goto out;
				}
			}
			// A raw line takes the whole piece at once. What its queue
			// could not hold stays with the writer until the slave reads.
			if (cc > 0 && ISSET(tp->t_state, TS_CAN_BYPASS_L_RINT)) {
				// Room can be zero or negative, and then nothing is passed on. With 10 free and 64
				// to write, at most 10 go in and the rest waits.
				int room = TTYHOG - 2 - tp->t_rawq.c_cc - tp->t_canq.c_cc;
				int want = cc < room ? cc : room;
				int n = want <= 0 ? 0 : ttyinput_raw(tp, cp, want);
				cp += n;
				cnt += n;
				cc -= n;
				if (cc > 0) {
					ttwakeup(tp);
					blocked = true;
					break;
				}
				continue;
			}
			while (cc > 0) {
				// Asked again before each byte, since a byte can finish a line or fill the queue.
				if (pty_input_full(tp)) {
					ttwakeup(tp);
					blocked = true;
					break;
				}
				ttyld_rint(tp, *cp++);
				cnt++;
				cc--;
			}
		}
		if (!blocked)
			return 0;
		if (!ISSET(tp->t_state, TS_CONNECTED)) {
			error = EIO;
			goto out;
		}
		if (flag & IO_NDELAY) {
			// Part of the data accepted counts as a short write; EWOULDBLOCK is for none at all.
			error = cnt == 0 ? EWOULDBLOCK : 0;
			goto out;
		}
		if ((error = tsleep(ptc_write_chan(tp), TTOPRI | PCATCH, "ptcout", 0)) != 0)
			goto out;
	}
out:
	// Gives back the bytes that were copied in but not accepted. Of 100 bytes with 60 taken, cc is
	// 40, so the caller sees 40 left over.
	uio->uio_resid += cc;
	return error;
}

static int ptcpoll(struct cdev *dev, int events, struct thread *td)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	// A lost connection counts as ready, so the caller doesn't wait but goes on to read the end of
	// file.
	if (pt == nullptr || !ISSET(tp->t_state, TS_CONNECTED))
		return events & (POLLHUP | POLLIN | POLLRDNORM | POLLOUT);
	int revents = 0;
	bool open = ISSET(tp->t_state, TS_ISOPEN);
	if (events & (POLLIN | POLLRDNORM)) {
		if (open && ((tp->t_outq.c_cc > 0 && !ISSET(tp->t_state, TS_TTSTOP)) ||
		                ((pt->pt_flags & PF_PKT) && pt->pt_send != 0) ||
		                ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl != 0)))
			revents |= events & (POLLIN | POLLRDNORM);
	}
	if (events & POLLOUT) {
		// The same rule as !pty_input_full, written out: room below the limit, or a canonical
		// slave still short of a whole line.
		if (open && (tp->t_rawq.c_cc + tp->t_canq.c_cc < TTYHOG - 2 ||
		                (tp->t_canq.c_cc == 0 && ISSET(tp->t_termios.c_lflag, ICANON))))
			revents |= POLLOUT;
	}
	if ((events & POLLHUP) && !ISSET(tp->t_state, TS_CARR_ON))
		revents |= POLLHUP;
	// The caller is recorded only when nothing is ready; ptcwakeup later wakes it through the same
	// selinfo.
	if (revents == 0) {
		if (events & (POLLIN | POLLRDNORM))
			selrecord(td, &pt->pt_selr);
		if (events & POLLOUT)
			selrecord(td, &pt->pt_selw);
	}
	return revents;
}

// Kernel events of the master: what poll would report.
static struct ptsc *ptc_knote_pair(struct knote *kn, struct tty **tpp)
{
	return pty_pair((struct cdev *)kn->kn_hook, tpp);
}

static void filt_ptcrdetach(struct knote *kn)
{
	struct tty *tp;
	// The pair needs no null test here, because ptckqfilter attaches no knote to a node without
	// one.
	knlist_remove(&ptc_knote_pair(kn, &tp)->pt_selr.si_note, kn, 0);
}

static void filt_ptcwdetach(struct knote *kn)
{
	struct tty *tp;
	knlist_remove(&ptc_knote_pair(kn, &tp)->pt_selw.si_note, kn, 0);
}

static int filt_ptcread(struct knote *kn, long)
{
	struct tty *tp;
	struct ptsc *pt = ptc_knote_pair(kn, &tp);
	if (!ISSET(tp->t_state, TS_CONNECTED)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	// Counts output bytes only, so it can be 0 while the filter is true for a waiting status byte.
	kn->kn_data = tp->t_outq.c_cc;
	if (!ISSET(tp->t_state, TS_ISOPEN))
		return 0;
	return (tp->t_outq.c_cc > 0 && !ISSET(tp->t_state, TS_TTSTOP)) ||
	       ((pt->pt_flags & PF_PKT) && pt->pt_send != 0) || ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl != 0);
}

static int filt_ptcwrite(struct knote *kn, long)
{
	struct tty *tp;
	(void)ptc_knote_pair(kn, &tp);
	if (!ISSET(tp->t_state, TS_CONNECTED)) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_data = TTYHOG - 2 - (tp->t_rawq.c_cc + tp->t_canq.c_cc);
	return ISSET(tp->t_state, TS_ISOPEN) && !pty_input_full(tp);
}

static const struct filterops ptcread_filtops = {1, nullptr, filt_ptcrdetach, filt_ptcread};
static const struct filterops ptcwrite_filtops = {1, nullptr, filt_ptcwdetach, filt_ptcwrite};

static int ptckqfilter(struct cdev *dev, struct knote *kn)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	return tty_knote_attach(kn, &pt->pt_selr, &pt->pt_selw, &ptcread_filtops, &ptcwrite_filtops, dev);
}

static bool pty_setting_request(u_long cmd)
{
	switch (cmd) {
	case TIOCSETP: case TIOCSETN: case TIOCSETC: case TIOCSLTC: case TIOCLSET: case TIOCLBIC:
	case TIOCLBIS: case TIOCSETA: case TIOCSETAW: case TIOCSETAF:
		return true;
	default:
		return false;
	}
}

// The master learns in packet mode that the termios changed.
static void pty_announce_ioctl(struct tty *tp, struct ptsc *pt)
{
	// Outside packet mode nothing is recorded. The termios itself is copied when ptcread runs, not
	// here.
	if (pt->pt_flags & PF_PKT) {
		pt->pt_send |= TIOCPKT_IOCTL;
		ptcwakeup(tp, FREAD);
	}
}

// Serves the slave node and, through ptcioctl, the master as well. After the common handling it
// works out what the master has to be told.
static int ptsioctl(struct cdev *dev, u_long cmd, void *data, int flag, struct thread *td)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	if (cmd == TIOCEXT) {
		if (*(int *)data) {
			pty_announce_ioctl(tp, pt);
			tp->t_termios.c_lflag |= EXTPROC;
		} else {
			// Turning EXTPROC off is news only if it was on; turning it on is announced each time.
			if (ISSET(tp->t_termios.c_lflag, EXTPROC))
				pty_announce_ioctl(tp, pt);
			tp->t_termios.c_lflag &= ~EXTPROC;
		}
		return 0;
	}
	int error = ttyioctl(dev, cmd, data, flag, td);
	// The low byte of an otherwise unknown request is the message: UIOCCMD_BASE with 5 leaves 5
	// for the master. A low byte of 0 succeeds but sends nothing, since 0 in pt_ucntl means empty,
	// and a newer byte replaces an unread one.
	if (error == ENOTTY && (pt->pt_flags & PF_UCNTL) && (cmd & ~0xffu) == (u_long)UIOCCMD_BASE) {
		if (cmd & 0xff) {
			pt->pt_ucntl = (uint8_t)(cmd & 0xff);
			ptcwakeup(tp, FREAD);
		}
		return 0;
	}
	if (ISSET(tp->t_termios.c_lflag, EXTPROC) && pty_setting_request(cmd))
		pty_announce_ioctl(tp, pt);
	const struct termios *t = &tp->t_termios;
	// Flow control counts as standard only with IXON on and exactly these two characters. Any
	// other setting is announced as TIOCPKT_NOSTOP, and the return to this one as TIOCPKT_DOSTOP;
	// both bits are cleared first, so the byte never carries the two together.
	bool stop = ISSET(t->c_iflag, IXON) && t->c_cc[VSTOP] == 19 && t->c_cc[VSTART] == 17;
	if (pt->pt_flags & PF_NOSTOP) {
		if (stop) {
			pt->pt_send &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
			pt->pt_send |= TIOCPKT_DOSTOP;
			pt->pt_flags &= ~PF_NOSTOP;
			ptcwakeup(tp, FREAD);
		}
	} else if (!stop) {
		pt->pt_send &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
		pt->pt_send |= TIOCPKT_NOSTOP;
		pt->pt_flags |= PF_NOSTOP;
		ptcwakeup(tp, FREAD);
	}
	return error;
}

static int ptcioctl(struct cdev *dev, u_long cmd, void *data, int flag, struct thread *td)
{
	struct tty *tp;
	struct ptsc *pt = pty_pair(dev, &tp);
	if (pt == nullptr)
		return ENXIO;
	// These requests concern the master itself and work before a slave has opened. Unlike ttioctl,
	// TIOCGPGRP here does not ask for the tty to be the caller's controlling terminal.
	switch (cmd) {
	case TIOCGPGRP:
		*(int *)data = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
		return 0;
	case TIOCPKT:
		if (*(int *)data) {
			// The other mode has to be switched off first; switching a mode off always succeeds.
			if (pt->pt_flags & PF_UCNTL)
				return EINVAL;
			pt->pt_flags |= PF_PKT;
		} else
			pt->pt_flags &= ~PF_PKT;
		return 0;
	case TIOCUCNTL:
		if (*(int *)data) {
			if (pt->pt_flags & PF_PKT)
				return EINVAL;
			pt->pt_flags |= PF_UCNTL;
		} else
			pt->pt_flags &= ~PF_UCNTL;
		return 0;
	}
	if (!ISSET(tp->t_state, TS_ISOPEN))
		return EWOULDBLOCK;
	switch (cmd) {
	// TIOCSETAW and TIOCSETAF wait for the output to drain, and only the master's own reads drain
	// it, so a full queue could leave the master waiting for itself.
	case TIOCSETD: case TIOCSETP: case TIOCSETN: case TIOCSETA: case TIOCSETAW: case TIOCSETAF:
		// What the slave wrote under the old settings is not sent.
		ndflush(&tp->t_outq, tp->t_outq.c_cc);
		break;
	case TIOCSIG: {
		int sig = *(int *)data;
		if (sig <= 0 || sig >= NSIG)
			return EINVAL;
		// Acts like a signal character typed at the terminal: the queues are dropped first unless
		// NOFLSH is set, then the foreground group gets the signal.
		if (!ISSET(tp->t_termios.c_lflag, NOFLSH))
			ttyflush(tp, FREAD_FLUSH | FWRITE_FLUSH);
		tty_pgsignal(tp, sig, 1);
		if (sig == SIGINFO && !ISSET(tp->t_termios.c_lflag, NOKERNINFO))
			ttyinfo(tp);
		return 0;
	}
	}
	// The slave's node is passed on, so its minor number picks the lock state applied to a termios
	// setting.
	return ptsioctl(pt->devs, cmd, data, flag, td);
}

// Master nodes are made when their name is looked up.
static void pty_clone(void *, struct ucred *, const char *name, int namelen, struct cdev **dev)
{
	if (*dev != nullptr || namelen != 5 || strncmp(name, "pty", 3) != 0)
		return;
	// strchr also finds the terminating null, which would count as index 8 here, so a null
	// character is ruled out first.
	const char *x = name[3] != '\0' ? strchr(pty_names, name[3]) : nullptr;
	const char *y = name[4] != '\0' ? strchr(pty_units, name[4]) : nullptr;
	if (x == nullptr || y == nullptr)
		return;
	// "ptyq3" gives 1 * 32 + 3 = 35, which ptyinit turns back into "ttyq3". Whether the unit is
	// below NPTY is checked at open.
	int unit = (int)(x - pty_names) * 32 + (int)(y - pty_units);
	*dev = make_dev(&ptc_cdevsw, unit, 0, 0, 0666, "pty%c%c", name[3], name[4]);
	// A second look-up of the same name racing this one finds this record.
	(*dev)->si_flags |= SI_CHEAPCLONE;
}

// No nodes are made at start-up, just the look-up handler is registered.
static void ptc_drvinit(void *)
{
	eventhandler_register(nullptr, "dev_clone", reinterpret_cast<eventhandler_fn_t>(pty_clone), nullptr, 1000);
}
SYSINIT(ptcdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ptc_drvinit, nullptr);

// "tty": the caller's controlling terminal, else "ctty", which opens to
// nothing.
static int cttyopen(struct cdev *, int, int, struct thread *) { return ENXIO; }

static struct cdevsw ctty_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_NEEDGIANT,
	.d_name = "ctty",
	.d_open = cttyopen,
};

static struct cdev *ctty_dev;

// Answers a look-up of exactly "tty" with the device of the caller's own terminal, so a later open
// goes straight to that device. A caller without P_CONTROLT or without a live terminal vnode gets
// the fallback node.
static void ctty_clone(void *, struct ucred *, const char *name, int namelen, struct cdev **dev)
{
	if (*dev != nullptr || namelen != 3 || strncmp(name, "tty", 3) != 0)
		return;
	struct proc *p = curthread->td_proc;
	struct cdev *d = ctty_dev;
	// Keeps the process group and its session in place while they are followed to the vnode.
	sx_slock(&proctree_lock);
	struct session *s = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
	// The device behind the session's terminal vnode, while that vnode
	// lives (the exit of the session's leader revokes it).
	struct vnode *vp = (p->p_flag & P_CONTROLT) && s != nullptr ? s->s_ttyvp : nullptr;
	if (vp != nullptr) {
		// The vnode's own lock covers the doomed test and the use of v_rdev together, so a revoke
		// can't fall between them.
		VI_LOCK(vp);
		if (!(vp->v_iflag & VI_DOOMED) && vp->v_type == VCHR && vp->v_rdev != nullptr)
			d = vp->v_rdev;
		VI_UNLOCK(vp);
	}
	sx_sunlock(&proctree_lock);
	*dev = d;
}

static void ctty_drvinit(void *)
{
	// Made before the handler is registered, because ctty_clone hands this node out as its
	// default.
	ctty_dev = make_dev(&ctty_cdevsw, 0, 0, 0, 0666, "ctty");
	eventhandler_register(nullptr, "dev_clone", reinterpret_cast<eventhandler_fn_t>(ctty_clone), nullptr, 1000);
}
SYSINIT(cttydev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ctty_drvinit, nullptr);
