// ConfigContext: the defaults of configuration-backed objects.
#include "config/ConfigContext.h"

#include "log/QxExcept.h"

ConfigContext::~ConfigContext() = default;

int ConfigContext::insert(QX_Specification, Element* value) {
    Element::dispose(value);
    return 0;
}

int ConfigContext::init(const string& name) {
    name_ = name;
    return 1;
}

void ConfigContext::init_default() {
    QX_EXCEPT("%s %s: init_default is not provided by this class", type_name(), name_.c_str());
}

Element* ConfigContext::key() { return Element::allocate_string(name_); }
