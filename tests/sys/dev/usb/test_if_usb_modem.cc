// USB modems: a serial port of type 98 becomes "umd<port>", holds the
// serial device's open while it lives, writes at most the port's largest
// write, and every port event finds its device or is refused and logged.
#include "sys/dev/usb/if_usb_modem.h"
#include "sys/dev/usb/ucom_devm.h"
#include "sys/msgbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_modem.h"
#include "sys/netrtsock/rtsock_async_opaque.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/uio.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct {
	int opens, open_flags, closes, close_flags, writes, write_flags, dtr_drops;
	uint8_t data[512];
	int ndata;
} U;

int kt_open(struct cdev *, int flags, int, struct thread *) { return U.opens++, U.open_flags = flags, 0; }
int kt_close(struct cdev *, int flags, int, struct thread *) { return U.closes++, U.close_flags = flags, 0; }
int kt_write(struct cdev *, struct uio *uio, int ioflag)
{
	U.writes++;
	U.write_flags = ioflag;
	int n = uio->uio_resid;
	if (n > (int)sizeof(U.data) - U.ndata)
		n = (int)sizeof(U.data) - U.ndata;
	int e = uiomove(U.data + U.ndata, n, uio);
	U.ndata += n;
	return e;
}
struct cdevsw kt_ucom_sw = { D_VERSION, 0, "ktucom", kt_open, kt_close, nullptr, kt_write, nullptr, nullptr, nullptr };

void kt_modemctl(struct ucom_softc *, uint32_t, uint32_t clear) { U.dtr_drops += (clear & UCOM_LINE_DTR) != 0; }

// One USB serial port with its character device, Giant held as the
// serial layer's attach holds it.
struct uport {
	struct ucom_softc sc = {};
	int fd;
	u_int seq;
	explicit uport(const char *node = "ktucom0")
	{
		mtx_lock(&Giant);
		memset(&U, 0, sizeof(U));
		sc.sc_dev = make_dev(&kt_ucom_sw, 0, 0, 0, 0600, "%s", node);
		sc.sc_obufsize = 64;
		sc.sc_modemctl = kt_modemctl;
		usb_modem_methods.nattached = 0;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~uport()
	{
		for (int p = 0; p < UCOM_MAX_PORTS; p++)
			if (ucom_open_bitmap[p].open)
				(void)umodem_ifd_delete(p);
		destroy_dev(sc.sc_dev);
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	bool logged(const char *text)
	{
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

} // namespace

KTEST(UsbModem, APortBecomesAModemAndHoldsTheSerialOpen)
{
	uport u;
	KT_EXPECT_EQ(get_ucomdev_methods(MODEM_PORTTYPE), &usb_modem_methods);
	KT_ASSERT_EQ(umodem_ifd_add(2, &u.sc), 0);
	struct modem_ifd *md = modem_ifd_of(ifd_find("umd2", 4));
	KT_ASSERT_TRUE(md != nullptr);
	KT_EXPECT_EQ(md->md_devstate, (void *)&u.sc);
	KT_EXPECT_EQ(ucom_open_bitmap[2].open, 1);
	KT_EXPECT_EQ(ucom_open_bitmap[2].devm, &usb_modem_methods);
	KT_EXPECT_EQ(ucom_open_refcnt, 1);
	// Other opens of the serial device still reach its own routine.
	KT_EXPECT_TRUE(kt_ucom_sw.d_open == ucom_nonumodem_open);
	KT_EXPECT_EQ(kt_ucom_sw.d_open(u.sc.sc_dev, 1, 0, nullptr), 0);
	KT_EXPECT_EQ(U.opens, 1);

	KT_EXPECT_EQ(umodem_ifd_delete(2), 0);
	KT_EXPECT_TRUE(ifd_find("umd2", 4) == nullptr);
	KT_EXPECT_TRUE(kt_ucom_sw.d_open == kt_open);
	KT_EXPECT_TRUE(saved_ucom_open == nullptr);
	KT_EXPECT_EQ(ucom_open_bitmap[2].open, 0);
	KT_EXPECT_EQ(umodem_ifd_delete(2), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_ifd_delete: delete attempted with bad port number 2"));

	// Refusals.
	KT_EXPECT_EQ(umodem_ifd_add(1, nullptr), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_ifd_add: called with softc = NULL, port=1"));
	struct ucom_softc nodev = {};
	KT_EXPECT_EQ(umodem_ifd_add(1, &nodev), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_ifd_add: called with sc->dev = NULL, port=1"));
	KT_EXPECT_TRUE(ifd_find("umd1", 4) == nullptr);
}

KTEST(UsbModem, TheFirstWriteOpensWithoutWaitingForCarrier)
{
	uport u;
	KT_ASSERT_EQ(umodem_ifd_add(0, &u.sc), 0);
	struct ifd_t *ifd = ifd_find("umd0", 4);
	KT_ASSERT_TRUE(ifd != nullptr);
	uint8_t buf[100];
	for (int i = 0; i < 100; i++)
		buf[i] = (uint8_t)i;
	int taken = -1;
	KT_EXPECT_EQ(umodem_write(ifd, buf, 100, &taken), 0);
	KT_EXPECT_EQ(taken, 64);
	KT_EXPECT_EQ(U.opens, 1);
	KT_EXPECT_EQ(U.open_flags, 2);
	KT_EXPECT_EQ(u.sc.sc_cflag[0] & 0x8000u, 0x8000u);
	KT_EXPECT_EQ(u.sc.sc_cflag[1] & 0x8000u, 0x8000u);
	KT_EXPECT_EQ(U.write_flags, 0x80);
	KT_EXPECT_EQ(U.ndata, 64);
	KT_EXPECT_EQ(memcmp(U.data, buf, 64), 0);
	KT_EXPECT_EQ(umodem_write(ifd, buf + 64, 36, &taken), 0);
	KT_EXPECT_EQ(taken, 36);
	KT_EXPECT_EQ(U.opens, 1);   // opened once
	KT_EXPECT_EQ(umodem_close(ifd), 0);
	KT_EXPECT_EQ(U.close_flags, 2);

	// A port the registry does not hold open: nothing written.
	ucom_open_bitmap[0].open = 0;
	modem_ifd_of(ifd)->md_opened = 0;
	KT_EXPECT_EQ(umodem_write(ifd, buf, 10, &taken), 0);
	KT_EXPECT_EQ(taken, 0);
	KT_EXPECT_EQ(U.ndata, 100);
	ucom_open_bitmap[0].open = 1;
	// Not a modem device.
	struct ifd_t other = {};
	KT_EXPECT_EQ(umodem_write(&other, buf, 10, &taken), EINVAL);
	KT_EXPECT_EQ(umodem_close(&other), EINVAL);
}

KTEST(UsbModem, PortEventsFindTheirDeviceOrAreRefused)
{
	uport u;
	KT_ASSERT_EQ(umodem_ifd_add(0, &u.sc), 0);
	const uint8_t b[4] = { 0x0d, 0x0a, 'O', 'K' };
	// No device on port 3.
	KT_EXPECT_EQ(umodem_readcb(3, b, 4), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_readcb: pkts received on bad port number 3"));
	KT_EXPECT_EQ(umodem_tx_done(3), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_tx_done: called with bad port number 3"));
	KT_EXPECT_EQ(umodem_call_connect(3, 1), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_call_connect: ifd not found for the port=3"));
	// Port 0 is served.
	KT_EXPECT_EQ(umodem_readcb(0, b, 4), 0);
	KT_EXPECT_EQ(umodem_tx_done(0), ENETDOWN);   // no carrier yet
	KT_EXPECT_EQ(umodem_call_connect(0, 1), 0);
	KT_EXPECT_EQ(umodem_tx_done(0), 0);
	// A second modem attached: every event fails, the first's too.
	usb_modem_methods.nattached = 2;
	KT_EXPECT_EQ(umodem_readcb(0, b, 4), EINVAL);
	KT_EXPECT_TRUE(u.logged("umodem_get_ifd_from_port: Exceeded max usb modem count on port =0"));
	KT_EXPECT_EQ(umodem_tx_done(0), EINVAL);
	usb_modem_methods.nattached = 1;
	// A count too large for a read callback is refused before it is read.
	KT_EXPECT_EQ(umodem_readcb(0, b, 256), EINVAL);
}

// The daemon's dial strings reach the modem through a routing socket: the
// handler of asynchronous opaque type 10 is registered at start-up.
KTEST(UsbModem, TheDaemonsDialStringsArriveOverTheRoutingSocket)
{
	uport u;
	KT_ASSERT_EQ(umodem_ifd_add(0, &u.sc), 0);
	struct modem_ifd *md = modem_ifd_of(ifd_find("umd0", 4));
	KT_ASSERT_TRUE(md != nullptr);
	struct {
		struct async_opaque_msg h;
		struct modem_async_msg m;
	} r;
	memset(&r, 0, sizeof(r));
	r.h.version = ASYNC_OPAQUE_VERSION;
	r.h.type = RTS_TYPE_ASYNC_OPAQUE;
	r.h.op = RTM_ADD;
	r.h.len = sizeof(r);
	r.h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	r.h.subtype = MODEM_ASYNC_TYPE;
	r.h.data_len = sizeof(r.m);
	r.m.ifd_index = md->md_ifd.ifd_index;
	r.m.kind = MODEM_CMD_DIALSTR;
	r.m.body[0] = 2;
	memcpy(r.m.body + 1, "5551234\0" "5550000", 16);
	struct socket *so = kt_rts_socket();
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&r), sizeof(r))), 0);
	KT_ASSERT_EQ(md->md_ndial, 2);
	KT_EXPECT_STREQ(md->md_dial[0], "5551234");
	KT_EXPECT_STREQ(md->md_dial[1], "5550000");
	KT_EXPECT_EQ(md->md_dialidx, 2);
}
