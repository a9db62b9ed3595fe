// Consumable resources: field tables and display text.
#include "job/machine/Resource.h"

#include "util/CString.h"

model::Fields<QxResourceReq> QxResourceReq::fields() {
    using R = QxResourceReq;
    static const model::Field<R> k[] = {
        model::value<&R::name>(kName, "Name"),
        model::value<&R::amount, 0>(kAmount, "Amount"),
    };
    return k;
}

model::Fields<QxResource> QxResource::fields() {
    using R = QxResource;
    static const model::Field<R> k[] = {
        model::value<&R::name>(kName, "Name"),
        model::value<&R::total, 0>(kTotal, "Total"),
        model::value<&R::used, 0>(kUsed, "Used"),
        model::value<&R::flags>(kFlags, "Flags"),
    };
    return k;
}

int QxResource::display(string& text, const Vector<string>* by_resources, int with_marks) const {
    int shown = flags & (FROM_STARTD | GENERATED);
    if (by_resources)
        for (int i = 0; i < by_resources->size(); ++i)
            if (strcasecmpx((*by_resources)[i].c_str(), name.c_str()) == 0) shown |= SCHEDULED_BY;
    text = string::format("%s(%lld,%lld)", name.c_str(), static_cast<long long>(available()),
                          static_cast<long long>(total));
    if (with_marks) {
        if (shown & SCHEDULED_BY) text += "*";
        if (shown & FROM_STARTD) text += "+";
        if (shown & GENERATED) text += "#";
    }
    return shown;
}

QxResource* QxResourceList::find(const char* n) const {
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = next(c); r; r = next(c))
        if (strcasecmpx(r->name.c_str(), n) == 0) return r;
    return nullptr;
}
