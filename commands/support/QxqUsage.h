// qxq's usage line and extended help.
#pragma once

// The usage line through the default printer.
void qxq_usage();
// The usage line and the option help.
void qxq_extended_usage();
