// Abstract root of the runtime's arrays, so one routine can take any of them.
#pragma once

class QxStream;

class GenericVector {
public:
    virtual ~GenericVector() = default;

    // Number of elements in use.
    virtual int size() const = 0;

    // Arrays that do not travel between programs transfer nothing and succeed.
    virtual int route(QxStream& /*stream*/) { return 1; }

    // Hands this array's storage over to `target`, which must hold the same
    // element type; see SimpleVector<T>::assign for what a mismatch does.
    virtual void assign(GenericVector* target) = 0;

protected:
    GenericVector() = default;
    GenericVector(const GenericVector&) = default;
    GenericVector& operator=(const GenericVector&) = default;
};
