// A lower folder's use of a higher folder's definition, which the link check must name.
int limits_probe();

int base_probe() { return limits_probe() + 1; }
