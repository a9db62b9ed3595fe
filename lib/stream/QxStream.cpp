// Element routes of the transaction stream.
#include "stream/QxStream.h"

#include "stream/Element.h"

// Hands elements to Element's encoder or decoder by the stream's direction; the other two
// overloads end in the same calls.
int QxStream::route(Element*& e) {
    switch (direction()) {
    case XDR_ENCODE:
        return Element::route_encode(*this, e);
    case XDR_DECODE:
        return Element::route_decode(*this, e);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int QxStream::route(Element* const& e) {
    if (!decoding() || e) {
        Element* copy = e;
        return route(copy);
    }
    Element* dropped = nullptr;
    int rc = Element::route_decode(*this, dropped);
    // Runs after a failed decode too, since an element may already have been stored; deleting null
    // does nothing.
    delete dropped;
    return rc;
}

int QxStream::route(Element& e) {
    Element* p = &e;
    return route(p);
}
