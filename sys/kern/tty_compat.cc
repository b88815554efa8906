// The old sgttyb-style terminal requests, translated into termios ones.
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"

static const int compatspcodes[] = {
	0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
};
static constexpr int NCOMPATSPCODES = (int)(sizeof(compatspcodes) / sizeof(compatspcodes[0]));

// The code of the largest table speed not above sp.
static int ttcompatspeedtab(int sp)
{
	if (sp == 0)
		return 0;
	for (int code = NCOMPATSPCODES - 1; code >= 1; code--)
		if (sp >= compatspcodes[code])
			return code;
	return 1;
}

// The character-size, stripping and post-processing rule shared by
// TIOCSETP and the local-mode requests.
static void ttcompatsetsize(uint32_t flags, tcflag_t *iflag, tcflag_t *oflag, tcflag_t *cflag)
{
	if (flags & (RAW | LITOUT | PASS8)) {
		*cflag &= ~(CSIZE | PARENB);
		*cflag |= CS8;
		if (!(flags & (RAW | PASS8)) || (flags & (RAW | PASS8 | ANYP)) == (PASS8 | ANYP))
			*iflag |= ISTRIP;
		else
			*iflag &= ~ISTRIP;
		if (flags & (RAW | LITOUT))
			*oflag &= ~OPOST;
		else
			*oflag |= OPOST;
	} else {
		*cflag &= ~CSIZE;
		*cflag |= CS7 | PARENB;
		*iflag |= ISTRIP;
		*oflag |= OPOST;
	}
}

// An old flag turns one termios bit on or off.
static void copy_bit(tcflag_t *word, tcflag_t bit, bool on)
{
	if (on)
		*word |= bit;
	else
		*word &= ~bit;
}

static void ttcompatsetflags(struct tty *tp, struct termios *t)
{
	uint32_t flags = tp->t_flags;
	tcflag_t iflag = t->c_iflag, oflag = t->c_oflag, lflag = t->c_lflag, cflag = t->c_cflag;
	if (flags & RAW) {
		iflag = IGNBRK;
		lflag &= ~(ECHOCTL | ISIG | ICANON | IEXTEN);
	} else {
		iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
		iflag |= BRKINT | IXON | IMAXBEL;
		lflag |= ISIG | IEXTEN | ECHOCTL;
		if (flags & XTABS)
			oflag |= OXTABS;
		else
			oflag &= ~OXTABS;
		if (flags & CBREAK)
			lflag &= ~ICANON;
		else
			lflag |= ICANON;
		if (flags & CRMOD) {
			iflag |= ICRNL;
			oflag |= ONLCR;
		} else {
			iflag &= ~ICRNL;
			oflag &= ~ONLCR;
		}
	}
	copy_bit(&lflag, ECHO, (flags & OECHO) != 0);
	ttcompatsetsize(flags, &iflag, &oflag, &cflag);
	if ((flags & (EVENP | ODDP)) == EVENP) {
		iflag |= INPCK;
		cflag &= ~PARODD;
	} else if ((flags & (EVENP | ODDP)) == ODDP) {
		iflag |= INPCK;
		cflag |= PARODD;
	} else {
		iflag &= ~INPCK;
	}
	copy_bit(&iflag, IXOFF, (flags & TANDEM) != 0);
	copy_bit(&iflag, IXANY, (flags & DECCTQ) == 0);
	t->c_iflag = iflag;
	t->c_oflag = oflag;
	t->c_lflag = lflag;
	t->c_cflag = cflag;
}

static void ttcompatsetlflags(struct tty *tp, struct termios *t)
{
	uint32_t flags = tp->t_flags;
	tcflag_t iflag = t->c_iflag, oflag = t->c_oflag, lflag = t->c_lflag, cflag = t->c_cflag;
	iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
	copy_bit(&lflag, ECHOE, (flags & CRTERA) != 0);
	copy_bit(&lflag, ECHOKE, (flags & CRTKIL) != 0);
	copy_bit(&lflag, ECHOPRT, (flags & PRTERA) != 0);
	copy_bit(&lflag, ECHOCTL, (flags & CTLECH) != 0);
	copy_bit(&iflag, IXOFF, (flags & TANDEM) != 0);
	copy_bit(&iflag, IXANY, (flags & DECCTQ) == 0);
	copy_bit(&cflag, CCAR_OFLOW, (flags & MDMBUF) != 0);
	if (flags & NOHANG)
		cflag &= ~HUPCL;
	else
		cflag |= HUPCL;
	lflag &= ~(TOSTOP | FLUSHO | PENDIN | NOFLSH);
	if (flags & OTOSTOP)
		lflag |= TOSTOP;
	if (flags & OFLUSHO)
		lflag |= FLUSHO;
	if (flags & OPENDIN)
		lflag |= PENDIN;
	if (flags & ONOFLSH)
		lflag |= NOFLSH;
	ttcompatsetsize(flags, &iflag, &oflag, &cflag);
	t->c_iflag = iflag;
	t->c_oflag = oflag;
	t->c_lflag = lflag;
	t->c_cflag = cflag;
}

uint32_t ttcompatgetflags(struct tty *tp)
{
	tcflag_t iflag = tp->t_termios.c_iflag, lflag = tp->t_termios.c_lflag, oflag = tp->t_termios.c_oflag,
		 cflag = tp->t_termios.c_cflag;
	uint32_t flags = 0;
	if (iflag & IXOFF)
		flags |= TANDEM;
	if ((iflag & ICRNL) || (oflag & ONLCR))
		flags |= CRMOD;
	if ((cflag & CSIZE) == CS8) {
		flags |= PASS8;
		if (iflag & ISTRIP)
			flags |= ANYP;
	} else if (cflag & PARENB) {
		if (iflag & INPCK)
			flags |= (cflag & PARODD) ? ODDP : EVENP;
		else
			flags |= EVENP | ODDP;
	}
	if (!(lflag & ICANON)) {
		if ((iflag & (INPCK | ISTRIP | IXON)) || (lflag & (IEXTEN | ISIG)) ||
		    (cflag & (CSIZE | PARENB)) != CS8)
			flags |= CBREAK;
		else
			flags |= RAW;
	}
	if (!(flags & RAW) && !(oflag & OPOST) && (cflag & (CSIZE | PARENB)) == CS8)
		flags |= LITOUT;
	if (cflag & CCAR_OFLOW)
		flags |= MDMBUF;
	if (!(cflag & HUPCL))
		flags |= NOHANG;
	if (oflag & OXTABS)
		flags |= XTABS;
	if (lflag & ECHOE)
		flags |= CRTERA | CRTBS;
	if (lflag & ECHOKE)
		flags |= CRTKIL | CRTBS;
	if (lflag & ECHOPRT)
		flags |= PRTERA;
	if (lflag & ECHOCTL)
		flags |= CTLECH;
	if (!(iflag & IXANY))
		flags |= DECCTQ;
	if (lflag & ECHO)
		flags |= OECHO;
	if (lflag & TOSTOP)
		flags |= OTOSTOP;
	if (lflag & FLUSHO)
		flags |= OFLUSHO;
	if (lflag & PENDIN)
		flags |= OPENDIN;
	if (lflag & NOFLSH)
		flags |= ONOFLSH;
	if (ttydebug)
		printf("getflags: %x\n", flags);
	return flags;
}

// A translated setting request goes through the device entry when there
// is one, so the lock states apply as to the request itself.
static int ttcompat_set(struct tty *tp, u_long com, struct termios *term, int flag)
{
	if (tp->t_dev != nullptr)
		return ttyioctl(tp->t_dev, com, term, flag, curthread);
	return ttioctl(tp, com, term, flag);
}

int ttcompat(struct tty *tp, u_long com, void *data, int flag)
{
	struct termios term;
	switch (com) {
	case TIOCSETP:
	case TIOCSETN: {
		struct sgttyb *sg = (struct sgttyb *)data;
		if (sg->sg_ispeed < 0 || sg->sg_ispeed >= NCOMPATSPCODES || sg->sg_ospeed < 0 ||
		    sg->sg_ospeed >= NCOMPATSPCODES)
			return EINVAL;
		term = tp->t_termios;
		int speed = ttcompatspeedtab((int)tp->t_termios.c_ispeed);
		if (sg->sg_ispeed != speed)
			term.c_ispeed = (speed_t)compatspcodes[sg->sg_ispeed];
		speed = ttcompatspeedtab((int)tp->t_termios.c_ospeed);
		if (sg->sg_ospeed != speed)
			term.c_ospeed = (speed_t)compatspcodes[sg->sg_ospeed];
		term.c_cc[VERASE] = (cc_t)sg->sg_erase;
		term.c_cc[VKILL] = (cc_t)sg->sg_kill;
		tp->t_flags = (tp->t_flags & 0xffff0000u) | (uint16_t)sg->sg_flags;
		ttcompatsetflags(tp, &term);
		return ttcompat_set(tp, com == TIOCSETP ? TIOCSETAF : TIOCSETA, &term, flag);
	}
	case TIOCGETP: {
		struct sgttyb *sg = (struct sgttyb *)data;
		cc_t *cc = tp->t_termios.c_cc;
		sg->sg_ospeed = (int8_t)ttcompatspeedtab((int)tp->t_termios.c_ospeed);
		if (tp->t_termios.c_ispeed == 0)
			sg->sg_ispeed = sg->sg_ospeed;
		else
			sg->sg_ispeed = (int8_t)ttcompatspeedtab((int)tp->t_termios.c_ispeed);
		sg->sg_erase = (int8_t)cc[VERASE];
		sg->sg_kill = (int8_t)cc[VKILL];
		sg->sg_flags = (int16_t)(tp->t_flags = ttcompatgetflags(tp));
		return 0;
	}
	case TIOCGETC: {
		struct tchars *tc = (struct tchars *)data;
		cc_t *cc = tp->t_termios.c_cc;
		tc->t_intrc = (int8_t)cc[VINTR];
		tc->t_quitc = (int8_t)cc[VQUIT];
		tc->t_startc = (int8_t)cc[VSTART];
		tc->t_stopc = (int8_t)cc[VSTOP];
		tc->t_eofc = (int8_t)cc[VEOF];
		tc->t_brkc = (int8_t)cc[VEOL];
		return 0;
	}
	case TIOCSETC: {
		struct tchars *tc = (struct tchars *)data;
		term = tp->t_termios;
		cc_t *cc = term.c_cc;
		cc[VINTR] = (cc_t)tc->t_intrc;
		cc[VQUIT] = (cc_t)tc->t_quitc;
		cc[VSTART] = (cc_t)tc->t_startc;
		cc[VSTOP] = (cc_t)tc->t_stopc;
		cc[VEOF] = (cc_t)tc->t_eofc;
		cc[VEOL] = (cc_t)tc->t_brkc;
		if ((cc_t)tc->t_brkc == (cc_t)_POSIX_VDISABLE)
			cc[VEOL2] = _POSIX_VDISABLE;
		return ttcompat_set(tp, TIOCSETA, &term, flag);
	}
	case TIOCSLTC: {
		struct ltchars *ltc = (struct ltchars *)data;
		term = tp->t_termios;
		cc_t *cc = term.c_cc;
		cc[VSUSP] = (cc_t)ltc->t_suspc;
		cc[VDSUSP] = (cc_t)ltc->t_dsuspc;
		cc[VREPRINT] = (cc_t)ltc->t_rprntc;
		cc[VDISCARD] = (cc_t)ltc->t_flushc;
		cc[VWERASE] = (cc_t)ltc->t_werasc;
		cc[VLNEXT] = (cc_t)ltc->t_lnextc;
		return ttcompat_set(tp, TIOCSETA, &term, flag);
	}
	case TIOCGLTC: {
		struct ltchars *ltc = (struct ltchars *)data;
		cc_t *cc = tp->t_termios.c_cc;
		ltc->t_suspc = (int8_t)cc[VSUSP];
		ltc->t_dsuspc = (int8_t)cc[VDSUSP];
		ltc->t_rprntc = (int8_t)cc[VREPRINT];
		ltc->t_flushc = (int8_t)cc[VDISCARD];
		ltc->t_werasc = (int8_t)cc[VWERASE];
		ltc->t_lnextc = (int8_t)cc[VLNEXT];
		return 0;
	}
	case TIOCLBIS:
	case TIOCLBIC:
	case TIOCLSET: {
		term = tp->t_termios;
		uint32_t high = (uint32_t)*(int *)data << 16;
		if (com == TIOCLSET) {
			tp->t_flags = (tp->t_flags & 0xffff) | high;
		} else {
			tp->t_flags = (ttcompatgetflags(tp) & 0xffff0000u) | (tp->t_flags & 0xffff);
			if (com == TIOCLBIS)
				tp->t_flags |= high;
			else
				tp->t_flags &= ~high;
		}
		ttcompatsetlflags(tp, &term);
		return ttcompat_set(tp, TIOCSETA, &term, flag);
	}
	case TIOCLGET:
		tp->t_flags = (ttcompatgetflags(tp) & 0xffff0000u) | (tp->t_flags & 0xffff);
		*(int *)data = (int)(tp->t_flags >> 16);
		if (ttydebug)
			printf("CLGET: returning %x\n", *(int *)data);
		return 0;
	case OTIOCGETD:
		*(int *)data = tp->t_line ? tp->t_line : 2;
		return 0;
	case OTIOCSETD: {
		int ldisczero = 0;
		return ttioctl(tp, TIOCSETD, *(int *)data == 2 ? (void *)&ldisczero : data, flag);
	}
	case OTIOCCONS: {
		int one = 1;
		return ttioctl(tp, TIOCCONS, &one, flag);
	}
	default:
		return ENOIOCTL;
	}
}
