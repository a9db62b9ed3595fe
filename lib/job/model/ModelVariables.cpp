// Expression variables from model fields.
#include "job/model/ModelVariables.h"

#include <vector>

#include "stream/ArrayElement.h"
#include "stream/Context.h"

// Asks the object for the named field and turns the element it gets into an expression value,
// chosen by the element's type. An unknown name or an unsupported type answers false.
bool ModelVariables::lookup_variable(const char* name, ExprValue& out) const {
    Element* e = object_->fetch(name);
    if (!e) return false;
    bool found = true;
    int64_t i = 0;
    double d = 0;
    switch (e->type()) {
    case QX_INTEGER:
    case QX_INT64:
        e->to_int64(i);
        out = ExprValue::integer(i);
        break;
    case QX_FLOAT:
        e->to_float(d);
        out = ExprValue::floating(d);
        break;
    case QX_STRING: {
        string s;
        out = ExprValue::text(e->to_string(s));
        break;
    }
    case QX_ARRAY: {
        auto* a = dynamic_cast<ArrayElement*>(e);
        // A list of anything but strings leaves found false yet still reaches the deallocate()
        // below, unlike the borrowed objects of the default case.
        found = a && a->entry_type() == QX_STRING;
        if (found) {
            std::vector<string> v;
            for (int k = 0; k < a->strings.size(); ++k) v.push_back(a->strings[k]);
            out = ExprValue::list(std::move(v));
        }
        break;
    }
    default:
        found = false;   // a nested object: borrowed, nothing to free
        return false;
    }
    e->deallocate();
    return found;
}
