// Queue positions for the job queries and queue dumps.
#include <cstdlib>
#include <vector>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/process/cm.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

void cm::update_queue_info() {
    static const char* const fn = "void cm::update_queue_info()";
    {
        ReadGuard g(queueDirtyFlagsLock, fn);
        if (queue_dirty_flags == 0) return;
    }
    WriteGuard g(queueDirtyFlagsLock, fn);
    struct Tree {
        int bit;
        BTreeManager<cmStep, cmStep>* tree;
    };
    const Tree trees[] = {{1, &systempreemptedpath}, {2, &globalwaitpath}, {4, &fastpath}};
    for (const Tree& t : trees) {
        if ((queue_dirty_flags & t.bit) == 0) continue;
        int number = t.bit;
        int counter = 1;
        t.tree->scan(&cm::set_queue_info, &number, &counter);
        queue_dirty_flags &= ~t.bit;
    }
}

namespace {

void dump_tree(BTreeManager<cmStep, cmStep>& tree) {
    BTreeManager<cmStep, cmStep>::PathVector pv(0, 5);
    tree.do_scan(
        pv, [](cmStep* s, void*, void*) { dprintfx(D_QUEUE_DUMP, 0, "\t\t\tFound step %s\n", s->id.c_str()); },
        nullptr, nullptr);
}

}  // namespace

void cm::show_queues(cmStep* step) {
    if (step == nullptr) return;
    const char* cls = step->class_rec ? step->class_rec->name : "";
    if (AuxClassRec* cu = step->class_user_rec) {
        const char* user = step->user_rec ? step->user_rec->name : "";
        dprintfx(D_QUEUE_DUMP, 0, "\t\tUser %s class %s queued queue\n", user, cls);
        dump_tree(cu->queued_queue);
        dprintfx(D_QUEUE_DUMP, 0, "\t\tUser %s class %s not queued queue\n", user, cls);
        dump_tree(cu->not_queued_queue);
    }
    if (AuxClassRec* cg = step->class_group_rec) {
        const char* group = step->group_rec ? step->group_rec->name : "";
        dprintfx(D_QUEUE_DUMP, 0, "\t\tGroup %s class %s queued queue\n", group, cls);
        dump_tree(cg->queued_queue);
        dprintfx(D_QUEUE_DUMP, 0, "\t\tGroup %s class %s not queued queue\n", group, cls);
        dump_tree(cg->not_queued_queue);
    }
    if (ClassRec* c = step->class_rec) {
        dprintfx(D_QUEUE_DUMP, 0, "\t\tClass %s waiting queue\n", cls);
        dump_tree(c->waiting_queue);
        dprintfx(D_QUEUE_DUMP, 0, "\t\tClass %s not queued queue\n", cls);
        dump_tree(c->not_queued_queue);
    }
}

void cm::show_queues_usergroup() {
    for (UserRec* u = userpath.locate_first(); u; u = userpath.locate_next()) {
        BTreeManager<AuxClassRec, char>::PathVector pv(0, 5);
        std::vector<AuxClassRec*> recs;
        u->uclass_tree.do_scan(pv, [](AuxClassRec* r, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(r); },
                               &recs, nullptr);
        for (AuxClassRec* r : recs) {
            dprintfx(D_QUEUE_DUMP, 0, "\t\tUser %s class %s queued queue\n", u->name, r->className());
            dump_tree(r->queued_queue);
            dprintfx(D_QUEUE_DUMP, 0, "\t\tUser %s class %s not queued queue\n", u->name, r->className());
            dump_tree(r->not_queued_queue);
        }
    }
    for (GroupRec* g = grouppath.locate_first(); g; g = grouppath.locate_next()) {
        BTreeManager<AuxClassRec, char>::PathVector pv(0, 5);
        std::vector<AuxClassRec*> recs;
        g->gclass_tree.do_scan(pv, [](AuxClassRec* r, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(r); },
                               &recs, nullptr);
        for (AuxClassRec* r : recs) {
            dprintfx(D_QUEUE_DUMP, 0, "\t\tGroup %s class %s queued queue\n", g->name, r->className());
            dump_tree(r->queued_queue);
            dprintfx(D_QUEUE_DUMP, 0, "\t\tGroup %s class %s not queued queue\n", g->name, r->className());
            dump_tree(r->not_queued_queue);
        }
    }
}
