// Fast-form routing helpers: fields in a fixed order, no field numbers.
#pragma once

#include "job/step/StepVars.h"
#include "stream/ContextList.h"
#include "stream/QxStream.h"
#include "stream/Vector.h"

namespace fast {

inline int route(QxStream& s, int& v) { return s.route(v); }
inline int route(QxStream& s, string& v) { return s.route(v); }
inline int route(QxStream& s, bool& b) {
    int i = b ? 1 : 0;
    if (!s.route(i)) return 0;
    b = i != 0;
    return 1;
}
// A shape: three non-negative ints.
inline int route(QxStream& s, Size3D& z) {
    if (!s.route(z.x) || !s.route(z.y) || !s.route(z.z)) return 0;
    return z.x >= 0 && z.y >= 0 && z.z >= 0;
}
inline int route(QxStream& s, Vector<string>& v) { return v.route(s); }
template <class T>
int route(QxStream& s, ContextList<T>& l) {
    return l.routeFastPath(s);
}

// Routes each argument in turn; stops at the first failure.
template <class... A>
int all(QxStream& s, A&... a) {
    return (route(s, a) && ...) ? 1 : 0;
}

}  // namespace fast
