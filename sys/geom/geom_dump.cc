// The configuration export: kern.geom.confxml, confdot and conftxt, each
// built as an event so that it is a consistent snapshot of the graph.
#include "sys/geom/geom.h"
#include "sys/geom/geom_int.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Writes the whole graph as text in three forms: a Graphviz drawing, XML and an indented-by-number
// list. Each sysctl handler passes its writer to a shared helper, which queues it as an event,
// waits, and copies the finished buffer out. The writers walk classes, then geoms, then consumers
// and providers, while the text list starts at the disks and climbs through the consumers.
// Class-specific details come from a geom's dumpconf method, whose arguments tell it what to
// describe and in which form.
void g_confdot(void *p, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	struct sbuf *sb = (struct sbuf *)p;
	sbuf_printf(sb, "digraph geom {\n");
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		struct g_geom *gp;
		LIST_FOREACH(gp, &mp->geom, geom) {
			// Objects are named by their address, which is unique while the graph is held still.
			// The leading letter makes it a valid Graphviz identifier, which can't begin with a
			// digit.
			sbuf_printf(sb, "z%p [shape=box,label=\"%s\\n%s\\nr#%d\"];\n", gp, gp->class_->name, gp->name, gp->rank);
			struct g_consumer *cp;
			LIST_FOREACH(cp, &gp->consumer, consumer) {
				sbuf_printf(sb, "z%p [label=\"r%dw%de%d\"];\n", cp, cp->acc_r, cp->acc_w, cp->acc_e);
				// A consumer may exist without being attached, and then has no edge to a provider.
				if (cp->provider != nullptr)
					sbuf_printf(sb, "z%p -> z%p;\n", cp, cp->provider);
				sbuf_printf(sb, "z%p -> z%p;\n", gp, cp);
			}
			struct g_provider *pp;
			LIST_FOREACH(pp, &gp->provider, provider) {
				sbuf_printf(sb, "z%p [shape=hexagon,label=\"%s\\nr%dw%de%d\\nerr#%d\"];\n", pp, pp->name, pp->acc_r,
				    pp->acc_w, pp->acc_e, pp->error);
				// Edges run from geom to consumer to provider to the provider's geom, so the
				// drawing leads from the top of a stack down to the disk.
				sbuf_printf(sb, "z%p -> z%p;\n", pp, gp);
			}
		}
	}
	// No ";" after the brace: Graphviz refuses one there.
	sbuf_printf(sb, "}\n");
	sbuf_finish(sb);
}

// XML text: names are the graph's own; escape what XML reserves.
void xml_text(struct sbuf *sb, const char *s)
{
	for (; *s != '\0'; s++) {
		switch (*s) {
		case '<': sbuf_cat(sb, "&lt;"); break;
		case '>': sbuf_cat(sb, "&gt;"); break;
		case '&': sbuf_cat(sb, "&amp;"); break;
		case '"': sbuf_cat(sb, "&quot;"); break;
		default: sbuf_printf(sb, "%c", *s); break;
		}
	}
}

// Every object carries its address as an id, and the ref attributes repeat those addresses, so a
// reader can rebuild the links from the nested text.
void g_confxml(void *p, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	struct sbuf *sb = (struct sbuf *)p;
	sbuf_printf(sb, "<mesh>\n");
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		sbuf_printf(sb, "  <class id=\"%p\">\n", mp);
		sbuf_printf(sb, "    <name>");
		xml_text(sb, mp->name);
		sbuf_printf(sb, "</name>\n");
		struct g_geom *gp;
		LIST_FOREACH(gp, &mp->geom, geom) {
			sbuf_printf(sb, "    <geom id=\"%p\">\n", gp);
			sbuf_printf(sb, "      <class ref=\"%p\"/>\n", gp->class_);
			sbuf_printf(sb, "      <name>");
			xml_text(sb, gp->name);
			sbuf_printf(sb, "</name>\n");
			sbuf_printf(sb, "      <rank>%d</rank>\n", gp->rank);
			// A withering geom gets the mark and no config, because its class may already have
			// dropped its private data, as g_disk_destroy does.
			bool wither = (gp->flags & GEOM_WITHER) != 0;
			if (wither) {
				sbuf_printf(sb, "      <wither/>\n");
			} else if (gp->dumpconf != nullptr) {
				sbuf_printf(sb, "      <config>\n");
				// dumpconf is called with neither consumer nor provider for the geom itself, with
				// a consumer for that consumer, and with a provider for that provider. Its methods
				// must accept null for either.
				gp->dumpconf(sb, "\t", gp, nullptr, nullptr);
				sbuf_printf(sb, "      </config>\n");
			}
			struct g_consumer *cp;
			LIST_FOREACH(cp, &gp->consumer, consumer) {
				sbuf_printf(sb, "\t<consumer id=\"%p\">\n", cp);
				sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", cp->geom);
				if (cp->provider != nullptr)
					sbuf_printf(sb, "\t  <provider ref=\"%p\"/>\n", cp->provider);
				sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", cp->acc_r, cp->acc_w, cp->acc_e);
				if (!wither && gp->dumpconf != nullptr) {
					sbuf_printf(sb, "\t  <config>\n");
					gp->dumpconf(sb, "\t    ", gp, cp, nullptr);
					sbuf_printf(sb, "\t  </config>\n");
				}
				sbuf_printf(sb, "\t</consumer>\n");
			}
			struct g_provider *pp;
			LIST_FOREACH(pp, &gp->provider, provider) {
				sbuf_printf(sb, "\t<provider id=\"%p\">\n", pp);
				sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", pp->geom);
				sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", pp->acc_r, pp->acc_w, pp->acc_e);
				sbuf_printf(sb, "\t  <name>");
				xml_text(sb, pp->name);
				sbuf_printf(sb, "</name>\n");
				sbuf_printf(sb, "\t  <mediasize>%jd</mediasize>\n", (intmax_t)pp->mediasize);
				sbuf_printf(sb, "\t  <sectorsize>%u</sectorsize>\n", pp->sectorsize);
				if (!wither && gp->dumpconf != nullptr) {
					sbuf_printf(sb, "\t  <config>\n");
					gp->dumpconf(sb, "\t    ", gp, nullptr, pp);
					sbuf_printf(sb, "\t  </config>\n");
				}
				sbuf_printf(sb, "\t</provider>\n");
			}
			sbuf_printf(sb, "    </geom>\n");
		}
		sbuf_printf(sb, "  </class>\n");
	}
	sbuf_printf(sb, "</mesh>\n");
	sbuf_finish(sb);
}

// Prints one line per provider and then recurses into the geoms that consume it, one level deeper.
// A disk is at level 0 and a partition on it at level 1. A geom without providers prints nothing,
// and one reached through two consumers is printed under both.
void conftxt_geom(struct sbuf *sb, struct g_geom *gp, int level)
{
	// Skipping a withering geom also leaves out everything stacked on it.
	if (gp->flags & GEOM_WITHER)
		return;
	struct g_provider *pp;
	LIST_FOREACH(pp, &gp->provider, provider) {
		sbuf_printf(sb, "%d %s %s %ju %u", level, gp->class_->name, pp->name, (uintmax_t)pp->mediasize,
		    pp->sectorsize);
		// The null indent asks for words on the same line, so the newline is written only
		// afterwards.
		if (gp->dumpconf != nullptr)
			gp->dumpconf(sb, nullptr, gp, nullptr, pp);
		sbuf_printf(sb, "\n");
		struct g_consumer *cp;
		LIST_FOREACH(cp, &pp->consumers, consumers)
			conftxt_geom(sb, cp->geom, level + 1);
	}
}

// The roots: disks, and memory disks, which are the disks of this system
// until a disk driver exists.
void g_conftxt(void *p, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	struct sbuf *sb = (struct sbuf *)p;
	// The outer loop follows this array, so every "DISK" geom is listed before the first "MD" one,
	// whatever the order of the class list.
	static const char *const roots[] = { "DISK", "MD" };
	for (const char *root : roots) {
		struct g_class *mp;
		LIST_FOREACH(mp, &g_classes, class_list) {
			if (strcmp(mp->name, root) != 0)
				continue;
			struct g_geom *gp;
			LIST_FOREACH(gp, &mp->geom, geom)
				conftxt_geom(sb, gp, 0);
		}
	}
	sbuf_finish(sb);
}

// Must not be called with the topology lock held, since the event thread needs that lock to run
// the writer.
int sysctl_export(struct sysctl_req *req, g_event_t *fn)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	// No references are given, so g_cancel_event can't match this event.
	int error = g_waitfor_event(fn, sb, M_WAITOK, nullptr);
	// The copy is made in the calling thread after the event has ended, so a slow reader doesn't
	// hold up the event thread. The length includes the terminating NUL.
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	// Reached on success and failure alike, so the buffer is freed either way.
	sbuf_delete(sb);
	return error;
}

int sysctl_kern_geom_conftxt(SYSCTL_HANDLER_ARGS)
{
	return sysctl_export(req, g_conftxt);
}

int sysctl_kern_geom_confxml(SYSCTL_HANDLER_ARGS)
{
	return sysctl_export(req, g_confxml);
}

int sysctl_kern_geom_confdot(SYSCTL_HANDLER_ARGS)
{
	return sysctl_export(req, g_confdot);
}

} // namespace

SYSCTL_DECL(_kern_geom);
SYSCTL_PROC(_kern_geom, OID_AUTO, confxml, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_geom_confxml, "",
    "Dump the GEOM config in XML");
SYSCTL_PROC(_kern_geom, OID_AUTO, confdot, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_geom_confdot, "",
    "Dump the GEOM config in dot");
SYSCTL_PROC(_kern_geom, OID_AUTO, conftxt, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_geom_conftxt, "",
    "Dump the GEOM config in txt");
