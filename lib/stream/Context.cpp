// Contexts: tagged routing and reference counts.
#include "stream/Context.h"

#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/ContextFactory.h"
#include "stream/QxStream.h"

namespace {

// The largest field number a reader takes; a greater or negative one fails
// the read.
constexpr int kMaxFieldNumber = 999999;

}  // namespace

Context::~Context() = default;

int Context::route_body(QxStream& s) {
    switch (s.direction()) {
    case XDR_ENCODE: {
        int end = QX_END_OF_FIELDS;
        return encode(s) && s.route(end) ? 1 : 0;
    }
    case XDR_DECODE:
        for (;;) {
            int field = 0;
            if (!s.route(field)) return 0;
            if (field == QX_END_OF_FIELDS) return 1;
            // Unknown fields are skipped, but no writer numbers one outside
            // this range: such a number is a damaged record.
            if (field < 0 || field > kMaxFieldNumber) {
                dprintfx(D_ROUTE, 0, "%s: field number %d of %s on fd %d is out of range.\n", dprintf_command(), field,
                         type_name(), s.get_fd());
                return 0;
            }
            if (!decode(static_cast<QX_Specification>(field), s)) return 0;
        }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int Context::encode(QxStream&) { return 1; }

int Context::decode(QX_Specification field, QxStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e) return 1;
    return insert(field, e);
}

Element* Context::fetch(QX_Specification) { return nullptr; }

Element* Context::fetch(const char*) { return nullptr; }

int Context::insert(QX_Specification field, Element* e) {
    // A context value is kept by do_insert or disposed of by the base.
    bool context_value = dynamic_cast<Context*>(e) != nullptr;
    int rc = do_insert(field, e);
    if (e && !context_value) e->deallocate();
    return rc;
}

int Context::do_insert(QX_Specification, Element* e) {
    if (dynamic_cast<Context*>(e)) Element::dispose(e);
    return 1;
}

int Context::get_ref(const char*) {
    return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int Context::rel_ref(const char* label) {
    // The last release sees every write of the holders before it deletes.
    const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0)
        QX_EXCEPT("%s %p: reference count below zero (%d) at release by %s", type_name(),
                  static_cast<void*>(this), count, label ? label : "?");
    if (count == 0) delete this;
    return count;
}

int Context::display_ref() {
    return ref_count_.load(std::memory_order_acquire);
}

int Context::route_variable(QxStream& s, QX_Specification field) {
    Element* e = fetch(field);
    if (!e) return 0;
    int n = field;
    int rc = s.route(n) && Element::route_encode(s, e) ? 1 : 0;
    e->deallocate();
    return rc;
}

Context* Context::allocate_context(int type) { return context_factory().allocate(type); }
