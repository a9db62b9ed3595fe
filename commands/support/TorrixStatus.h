// qxstatus on a Torrix cluster: the query of the central manager's Torrix
// machine and the four listings (-b, -b -l, -B, -P).
#pragma once

#include "util/SimpleVector.h"
#include "util/String.h"

class ZbMachine;
class ZbWire;

// The Torrix query (transaction 150): the selection and the answer, which
// stays valid until the next getObjs or the destructor.
class QxQueryTorrix {
public:
    QxQueryTorrix() = default;
    ~QxQueryTorrix();
    QxQueryTorrix(const QxQueryTorrix&) = delete;
    QxQueryTorrix& operator=(const QxQueryTorrix&) = delete;

    // `selection` 1, 0x4000 or 0x8000; `list` null-terminated (may be null).
    // Negative for any other selection.
    int setRequest(int selection, char** list, int, int);
    // Asks the central manager; the machine, or null with *error set (-6:
    // it has nothing to report).
    ZbMachine* getObjs(int daemon, const char* host, int* count, int* error);

private:
    int flags_ = 0;
    SimpleVector<string> names_{0, 5};
    ZbMachine* machine_ = nullptr;
};

// Runs the query and prints the listing; the exit status stays 0 unless
// the answer failed (set_rc).
void ProcessTorrixResourceInfo(QxQueryTorrix* query, char** list, int selection, int long_listing);

void DisplayTorrixShortFormat(ZbMachine* machine);
void DisplayTorrixLongFormat(ZbMachine* machine);
void DisplayTorrixPartitions(ZbMachine* machine);
void DisplayTorrixBasePartitions(ZbMachine* machine, char** list);
void FormatZbList(SimpleVector<string>& items, const string& header);
int wireCompare(ZbWire* const* a, ZbWire* const* b);

// The Torrix listings of qxstatus when the configuration enables Torrix:
// -b [-l], -B list, -P list, with -D and -W. -1 when the words hold none of
// -b, -B and -P (the machine listings go on); otherwise the exit status.
int qxstatus_torrix(int argc, char** argv);
