// ModelVariables: expression variables answered by a model object's fields.
#pragma once

#include "config/ExprContext.h"

class Context;

// Looks a variable up through the object's fetch(const char*) (field names,
// any letter case): numbers, texts and text lists become expression values;
// nested objects and number lists answer nothing. The object must outlive
// this view, and the caller holds whatever lock guards its fields.
class ModelVariables : public ExprContext {
public:
    explicit ModelVariables(Context& object) : object_(&object) {}
    bool lookup_variable(const char* name, ExprValue& out) const override;

private:
    Context* object_;
};
