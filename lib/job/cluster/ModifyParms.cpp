// The modify and fair-share request records: field tables and the value list's wire form.
#include "job/cluster/ModifyParms.h"

#include "stream/ValueElement.h"

namespace {

bool plain_value(const Element* e) {
    return e != nullptr && (e->type() == QX_INTEGER || e->type() == QX_INT64 || e->type() == QX_STRING);
}

// A count, then that many int, 64-bit int or string elements.
int route_values(QxModifyParms& p, QxStream& s) {
    if (s.encoding()) {
        int n = p.values.size();
        if (!s.route(n)) return 0;
        for (int i = 0; i < n; ++i)
            if (!Element::route_encode(s, p.values[i])) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    p.clear_values();
    int n = 0;
    if (!s.route(n) || n < 0 || n > QxModifyParms::kMaxValues) return 0;
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e, &plain_value) || e == nullptr) return 0;
        p.values.insert(e);
    }
    return 1;
}

}  // namespace

QxModifyParms::~QxModifyParms() { clear_values(); }

void QxModifyParms::clear_values() {
    for (int i = 0; i < values.size(); ++i)
        if (values[i]) Element::dispose(values[i]);
    values.clear();
}

void QxModifyParms::set_value(int i, Element* e) {
    if (i < values.size()) {
        if (values[i]) Element::dispose(values[i]);
        values[i] = e;
    } else {
        values.insert(e);
    }
}

model::Fields<QxModifyParms> QxModifyParms::fields() {
    using P = QxModifyParms;
    static const model::Field<P> k[] = {
        model::value<&P::types>(kTypes, "Types"),
        model::custom<P>(kValues, "Values", &route_values),
        model::value<&P::names>(kNames, "Names"),
        model::value<&P::steps>(kSteps, "Steps"),
        model::value<&P::text>(kText, "Text"),
    };
    return k;
}

model::Fields<QxFairShareParms> QxFairShareParms::fields() {
    using P = QxFairShareParms;
    static const model::Field<P> k[] = {
        model::value<&P::operation>(kOperation, "Operation"),
        model::value<&P::has_save_dir>(kHasSaveDir, "HasSaveDir"),
        model::value<&P::save_dir>(kSaveDir, "SaveDir"),
        model::value<&P::save_file>(kSaveFile, "SaveFile"),
    };
    return k;
}
