// ConfigContext: the base of every configuration-backed object, with the defaults subclasses inherit.
#pragma once

#include "stream/Context.h"
#include "util/String.h"

// A context that stands for something of the configuration (a machine, a
// processor manager, the cluster, a configuration object). It adds its
// name; the rest are the defaults a subclass inherits unless it overrides
// them. None of these takes a lock.
class ConfigContext : public Context {
public:
    ConfigContext() = default;
    ~ConfigContext() override;

    const char* type_name() const override { return "ConfigContext"; }

    // A configuration object has no stream form of its own: 0. A routed
    // subclass writes its fields without calling this.
    [[nodiscard]] int encode(QxStream&) override { return 0; }
    Element* fetch(QX_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Takes nothing: 0. The element is disposed of all the same, so a
    // decoder's value is never left without an owner.
    int insert(QX_Specification field, Element* value) override;
    // 1; a context value nobody references is disposed of (as Context does).
    int do_insert(QX_Specification field, Element* value) override { return Context::do_insert(field, value); }
    int fetch_reference(NameRef*) override { return 0; }
    void do_init() override {}

    // Appends nothing: 0, and the caller keeps the element.
    virtual int append(QX_Specification, Element*) { return 0; }
    // Sets the name; 1.
    virtual int init(const string& name);
    virtual int verify() { return 0; }
    // Every subclass that is initialised from defaults says how: the base
    // ends the process as an internal error.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() const { return name_; }
    // A new string element holding the name; the caller deallocates it.
    virtual Element* key();
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    const string& name() const { return name_; }

protected:
    string name_;
};
