// Two processes sharing System V objects: a fork child writes into a
// segment its parent attached, posts a semaphore the parent waits on, and
// sends typed messages; a child's SEM_UNDO change goes back at its exit,
// and the child's exit lowers the segment's attach count. "sysvipc: ok"
// at the end.
#include <string.h>

#include "sys.h"

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

struct sop {
	uint16_t num;
	int16_t op;
	int16_t flg;
};
_Static_assert(sizeof(struct sop) == SEMBUF_SIZE, "sembuf");

struct msg {
	int32_t type;
	char text[32];
};

static int semop1(int id, uint16_t num, int16_t op, int16_t flg)
{
	struct sop s = {num, op, flg};
	return __sys_semop(id, &s, 1);
}

static int nattch(int shm)
{
	uint8_t ds[SHMID_DS_SIZE];
	if (__sys_shmctl(shm, IPC_STAT, ds) != 0)
		return -1;
	int16_t n;
	memcpy(&n, ds + SHMID_DS_NATTCH_OFF, sizeof(n));
	return n;
}

static const char words[] = "written by the child";

int main(void)
{
	int shm = __sys_shmget(IPC_PRIVATE, 3 * 4096, 0600);
	int sem = __sys_semget(IPC_PRIVATE, 2, 0600);
	int q = __sys_msgget(IPC_PRIVATE, 0600);
	check(shm >= 0 && sem >= 0 && q >= 0, "segment, semaphore and queue made");
	char *seg = __sys_shmat(shm, NULL, 0);
	check(seg != (char *)-1, "attached");
	check(nattch(shm) == 1, "one attachment");

	int pid = __sys_fork();
	if (pid == 0) {
		// The child has the parent's attachment at the same address.
		memcpy(seg + 4096, words, sizeof(words));
		struct msg m = {7, "seven"};
		__sys_msgsnd(q, &m, 6, 0);
		m.type = 3;
		strcpy(m.text, "three");
		__sys_msgsnd(q, &m, 6, 0);
		semop1(sem, 0, 1, 0);
		// Wait for the parent to count the attachments.
		semop1(sem, 1, -1, 0);
		_exit(0);
	}
	check(semop1(sem, 0, -1, 0) == 0, "the child's post woke the wait");
	check(strcmp(seg + 4096, words) == 0, "the child's writes are in the parent's segment");
	check(nattch(shm) == 2, "the child's attachment counted");
	semop1(sem, 1, 1, 0);
	struct msg m;
	memset(&m, 0, sizeof(m));
	check(__sys_msgrcv(q, &m, sizeof(m.text), -5, 0) == 6 && m.type == 3 && strcmp(m.text, "three") == 0,
	    "type -5 over 7 and 3 is the 3");
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && nattch(shm) == 1, "the child's exit detached it");

	// A SEM_UNDO increase goes away with the process that made it.
	pid = __sys_fork();
	if (pid == 0) {
		semop1(sem, 0, 5, SEM_UNDO);
		_exit(__sys___semctl(sem, 0, GETVAL, &(int){0}) == 5 ? 0 : 1);
	}
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && __sys___semctl(sem, 0, GETVAL, &(int){0}) == 0, "SEM_UNDO undone at exit");

	// Removed while attached: the memory stays until the detach.
	check(__sys_shmctl(shm, IPC_RMID, NULL) == 0 && strcmp(seg + 4096, words) == 0, "removed, still mapped");
	check(__sys_shmdt(seg) == 0 && __sys_shmctl(shm, IPC_STAT, m.text) == -1 && errno == EINVAL,
	    "detached: gone");
	__sys___semctl(sem, 0, IPC_RMID, &(int){0});
	__sys_msgctl(q, IPC_RMID, NULL);

	say("sysvipc: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
