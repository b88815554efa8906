// Local-domain sockets from inside the kernel: a descriptor whose file may
// not travel is refused and keeps its references.
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"

namespace {

inline struct fileops tobj_unpassable_ops = {tobj_read, tobj_write, tobj_ioctl, tobj_poll, tobj_kqfilter, tobj_stat,
    tobj_close, 0};

struct mbuf *rights_of(int fd)
{
	uint8_t b[4];
	le32enc(b, (uint32_t)fd);
	return sbcreatecontrol(b, 4, SCM_RIGHTS, SOL_SOCKET);
}

} // namespace

KTEST(LocalDomain, AFileThatMayNotTravelIsRefusedAndKeepsItsReferences)
{
	struct thread *td = curthread;
	struct socket *a, *b;
	KT_ASSERT_EQ(socreate(PF_LOCAL, &a, SOCK_STREAM, 0, td->td_ucred, td), 0);
	KT_ASSERT_EQ(socreate(PF_LOCAL, &b, SOCK_STREAM, 0, td->td_ucred, td), 0);
	KT_ASSERT_EQ(soconnect2(a, b), 0);
	static struct tobj plain, passable;
	int fd = kt_open(&plain, FREAD | FWRITE, &tobj_unpassable_ops);
	int pfd = kt_open(&passable);
	KT_ASSERT_TRUE(fd >= 0 && pfd >= 0);
	struct file *fp = kt_file(fd), *pfp = kt_file(pfd);
	int32_t refs = fp->ref_count;

	struct mbuf *data = m_get(M_WAITOK, MT_DATA);
	data->m_len = 1;
	KT_EXPECT_EQ(a->so_proto->pr_usrreqs->pru_send(a, 0, data, nullptr, rights_of(fd), td), EOPNOTSUPP);
	KT_EXPECT_EQ(fp->ref_count, refs);
	KT_EXPECT_EQ(fp->msg_count, 0);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);

	// A file that may travel is held once more while in flight, and given
	// back when the receive buffer is flushed unread.
	data = m_get(M_WAITOK, MT_DATA);
	data->m_len = 1;
	int32_t prefs = pfp->ref_count;
	KT_EXPECT_EQ(a->so_proto->pr_usrreqs->pru_send(a, 0, data, nullptr, rights_of(pfd), td), 0);
	KT_EXPECT_EQ(pfp->ref_count, prefs + 1);
	KT_EXPECT_EQ(pfp->msg_count, 1);
	sorflush(b);
	KT_EXPECT_EQ(pfp->ref_count, prefs);
	KT_EXPECT_EQ(pfp->msg_count, 0);

	KT_EXPECT_EQ(soclose(a), 0);
	KT_EXPECT_EQ(soclose(b), 0);
	fdclose(td->td_proc->p_fd, fp, fd, td);
	fdclose(td->td_proc->p_fd, pfp, pfd, td);
}
