// The higher folder's definition the lower probe uses.
int base_probe();

int limits_probe() { return 1; }

int limits_uses_base() { return base_probe(); }
