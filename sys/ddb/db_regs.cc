// The stopped processor's registers as debugger variables: the words of
// the trap frame the stop recorded, and the banked stack pointers of the
// undefined, abort and IRQ modes (read-only).
#include <cstddef>

#include "ddb/ddb.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"

// Each table entry pairs a register name with the accessor that reads or writes it. Frame
// registers share db_frame and differ in their word index, the field's byte offset divided by 4,
// so a field at byte 8 is word 2. The banked stack pointers ignore the index and go through
// db_access_mode_sp with their mode.
#define DB_FRAME_REG(name, field) {name, nullptr, db_frame, (int)(offsetof(struct trapframe, field) / 4)}

struct db_variable db_regs[] = {
	DB_FRAME_REG("spsr", tf_spsr),
	DB_FRAME_REG("r0", tf_r0),
	DB_FRAME_REG("r1", tf_r1),
	DB_FRAME_REG("r2", tf_r2),
	DB_FRAME_REG("r3", tf_r3),
	DB_FRAME_REG("r4", tf_r4),
	DB_FRAME_REG("r5", tf_r5),
	DB_FRAME_REG("r6", tf_r6),
	DB_FRAME_REG("r7", tf_r7),
	DB_FRAME_REG("r8", tf_r8),
	DB_FRAME_REG("r9", tf_r9),
	DB_FRAME_REG("r10", tf_r10),
	DB_FRAME_REG("r11", tf_r11),
	DB_FRAME_REG("r12", tf_r12),
	DB_FRAME_REG("usr_sp", tf_usr_sp),
	DB_FRAME_REG("usr_lr", tf_usr_lr),
	DB_FRAME_REG("svc_sp", tf_svc_sp),
	DB_FRAME_REG("svc_lr", tf_svc_lr),
	DB_FRAME_REG("pc", tf_pc),
	{"und_sp", nullptr, db_access_und_sp, 0},
	{"abt_sp", nullptr, db_access_abt_sp, 0},
	{"irq_sp", nullptr, db_access_irq_sp, 0},
};
// Points one past the last entry, so a walk from db_regs stops before it.
struct db_variable *const db_eregs = db_regs + sizeof(db_regs) / sizeof(db_regs[0]);
// Ties the frame's size to the bound of 19 in db_frame; a frame that grows or shrinks must change
// both.
static_assert(sizeof(struct trapframe) == 19 * sizeof(uint32_t));

int db_frame(struct db_variable *vp, db_expr_t *valuep, int op)
{
	// With no recorded frame there is nothing to read or set, and *valuep stays untouched.
	if (kdb_frame == nullptr || vp->word < 0 || vp->word >= 19)
		return 0;
	uint32_t *w = reinterpret_cast<uint32_t *>(kdb_frame) + vp->word;
	if (op == DB_VAR_GET)
		*valuep = (db_expr_t)*w;
	else
		*w = (uint32_t)*valuep;
	return 1;
}

static int db_access_mode_sp(u_int mode, db_expr_t *valuep, int op)
{
	// A set is refused before the processor is asked for anything.
	if (op != DB_VAR_GET)
		return 0;
	*valuep = (db_expr_t)get_stackptr(mode);
	return 1;
}

int db_access_und_sp(struct db_variable *, db_expr_t *valuep, int op)
{
	return db_access_mode_sp(PSR_UND32_MODE, valuep, op);
}

int db_access_abt_sp(struct db_variable *, db_expr_t *valuep, int op)
{
	return db_access_mode_sp(PSR_ABT32_MODE, valuep, op);
}

int db_access_irq_sp(struct db_variable *, db_expr_t *valuep, int op)
{
	return db_access_mode_sp(PSR_IRQ32_MODE, valuep, op);
}
