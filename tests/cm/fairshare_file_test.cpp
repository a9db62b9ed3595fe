// The fair-share save file: a save and restore round trip, and each refusal of a bad file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "StepFixture.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "log/Printer.h"

using step_fixture::Negotiator;

namespace {

// Lines as the negotiator stores them: every byte shifted, newline kept.
std::string shifted(const std::string& line) {
    // The sum is cut back to one byte, so 'A' (0x41) becomes 0xC1 and a second shift restores it.
    // A newline would turn into 0x8A, which is why callers add the line ends after shifting.
    std::string out;
    for (unsigned char c : line) out += static_cast<char>(static_cast<unsigned char>(c + 0x80));
    return out;
}

// Joins the shifted lines with real newlines; last_newline false leaves the final line
// unterminated, as in a file cut off at its end.
std::string fileOf(const std::vector<std::string>& lines, bool last_newline = true) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        out += shifted(lines[i]);
        if (i + 1 < lines.size() || last_newline) out += "\n";
    }
    return out;
}

// The saved bytes with their first line (the save time) moved 10 s back, so
// a restore right after the save finds it in the past.
std::string backdated(const std::string& bytes) {
    // Printable text has no raw newline once shifted, so the first one found ends the time line.
    // substr keeps that newline, and the new time therefore goes in without one.
    size_t nl = bytes.find('\n');
    return shifted(std::to_string(static_cast<long>(time(nullptr)) - 10)) + bytes.substr(nl);
}

std::string readAll(FILE* f) {
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    std::string bytes(static_cast<size_t>(size), '\0');
    // A short read returns an empty string rather than part of the file, so the checks that follow
    // fail clearly.
    if (size > 0 && fread(&bytes[0], 1, bytes.size(), f) != bytes.size()) bytes.clear();
    return bytes;
}

FILE* memfile(const std::string& bytes) {
    // tmpfile removes the file when it is closed, and the rewind lets the reader start at the
    // first byte.
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// An entry looked up under its table's lock, as the negotiator reads one.
FairShareData* find(cmFairShareHashtable* t, const char* key) {
    // The last argument is false for looking up and true where report fills a table.
    cmFairShareHashtable::Guard g(*t, "test", false);
    return t->do_find(string(key));
}

class SaveFile : public Negotiator {
protected:
    void SetUp() override {
        Negotiator::SetUp();
        cmFairShare::configure(true, 24, 1000);
        cmFairShare::number_of_processors = 64;
        cmFairShare::calculateCpuPerShare("test");
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        char templ[] = "/tmp/qxfsXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
        Negotiator::TearDown();
    }
    void report(const char* name, int type, double cpu, double zbu) {
        // Builds a table of one entry and passes it in as a schedd's report, so the live table is
        // filled by the same call that takes received data. Type 0 ends up under a USER_ key and
        // type 1 under a GROUP_ key.
        cmFairShareHashtable t("report");
        FairShareData* e = fairshare::makeEntry(name, cpu, static_cast<long>(time(nullptr)), type, zbu);
        {
            // Filled under its lock, as a received report is.
            cmFairShareHashtable::Guard g(t, "test", true);
            t.do_insert(e->key_name, e, "test");
        }
        cm_->fairShareTable->receiveNewData("schedA", &t, "test");
    }
    // Returns a new table that the caller deletes, or null when the bytes are refused.
    cmFairShareHashtable* restore(const std::string& bytes) {
        FILE* f = memfile(bytes);
        string name("restored");
        cmFairShareHashtable* t = cm_->fairShareTable->restoreFromFile(f, name);
        fclose(f);
        return t;
    }
    std::string dir_;
};

// u1 (100.5 s, no c-nodes) and g1 (20 s, 3 c-node seconds) saved at T give
// three lines; restoring gives the two entries stamped T.
TEST_F(SaveFile, RoundTripReproducesTheTable) {
    report("u1", 0, 100.5, 0);
    report("g1", 1, 20, 3);
    FILE* f = tmpfile();
    EXPECT_EQ(cm_->fairShareTable->saveToFile(f), 0);
    std::string bytes = readAll(f);
    fclose(f);

    // Three newline-ended lines, no NUL, no other unshifted newline.
    int newlines = 0;
    for (char c : bytes) {
        // A NUL would end the line early for anything that reads it as a C string.
        EXPECT_NE(c, '\0');
        if (c == '\n') newlines++;
    }
    // One line for the save time and one for each of the two entries.
    EXPECT_EQ(newlines, 3);
    EXPECT_EQ(bytes.back(), '\n');

    // A save time that is not in the past is refused.
    EXPECT_EQ(restore(shifted(std::to_string(time(nullptr) + 5)) + bytes.substr(bytes.find('\n'))), nullptr);
    cmFairShareHashtable* t = restore(backdated(bytes));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count(), 2);
    FairShareData* u1 = find(t, "USER_u1");
    FairShareData* g1 = find(t, "GROUP_g1");
    ASSERT_NE(u1, nullptr);
    ASSERT_NE(g1, nullptr);
    // find returns the base type, while the entries of the live table are cmFairShareData. The
    // values are compared with these entries, so the text in the file must carry enough digits to
    // give the same doubles back.
    cmFairShareData* orig_u1 = dynamic_cast<cmFairShareData*>(find(cm_->fairShareTable, "USER_u1"));
    cmFairShareData* orig_g1 = dynamic_cast<cmFairShareData*>(find(cm_->fairShareTable, "GROUP_g1"));
    EXPECT_DOUBLE_EQ(u1->cpu_share, orig_u1->cpu_share);
    EXPECT_DOUBLE_EQ(u1->zb_share, 0);
    EXPECT_DOUBLE_EQ(g1->cpu_share, orig_g1->cpu_share);
    EXPECT_DOUBLE_EQ(g1->zb_share, orig_g1->zb_share);
    EXPECT_EQ(u1->time_stamp, g1->time_stamp);   // the file's save time
    EXPECT_EQ(u1->time_stamp, static_cast<long>(time(nullptr)) - 10);
    EXPECT_EQ(fairshare::entryType(*g1), 1);
    delete t;
}

TEST_F(SaveFile, AFileOfTheFirstLineAloneIsAnEmptyTable) {
    long past = static_cast<long>(time(nullptr)) - 10;
    // The number of restored records is logged under D2_FAIRSHARE, in the second mask; the
    // refusals further down are captured with D_ALWAYS in the first.
    ScopedLogCapture cap(0, D2_FAIRSHARE);
    cmFairShareHashtable* t = restore(fileOf({std::to_string(past)}));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count(), 0);
    EXPECT_NE(cap.text().find("0 records have been restored."), std::string::npos);
    delete t;
}

TEST_F(SaveFile, ValidLinesRestoreTheirValues) {
    long past = static_cast<long>(time(nullptr)) - 10;
    std::string T = std::to_string(past);
    struct Case {
        const char* name;
        std::string line;
        bool last_newline;
        const char* key;
        double cpu;
        double zbu;
    };
    // A line is name, type, CPU seconds and an optional c-node value. A missing last field and one
    // that is no number both count as 0, so "u3 0 8 x" restores 8 and 0 and is not refused.
    const Case kCases[] = {
        {"cpu only", "u1 0 5", true, "USER_u1", 5, 0},
        {"both", "g1 1 20 3", true, "GROUP_g1", 20, 3},
        {"no final newline", "u2 0 7.25 1.5", false, "USER_u2", 7.25, 1.5},
        {"text that is no number", "u3 0 8 x", true, "USER_u3", 8, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmFairShareHashtable* t = restore(fileOf({T, c.line}, c.last_newline));
        ASSERT_NE(t, nullptr);
        FairShareData* e = find(t, c.key);
        ASSERT_NE(e, nullptr);
        EXPECT_DOUBLE_EQ(e->cpu_share, c.cpu);
        EXPECT_DOUBLE_EQ(e->zb_share, c.zbu);
        // The entry lines carry no time of their own; each entry is stamped with the save time
        // from the first line.
        EXPECT_EQ(e->time_stamp, past);
        delete t;
    }
}

// Each refusal has its message; one bad line rejects the whole file.
TEST_F(SaveFile, EveryBadFileIsRefusedWithItsMessage) {
    long now = static_cast<long>(time(nullptr));
    std::string T = std::to_string(now - 10);
    // The function signature that stands in front of each refusal in the log, compared letter by
    // letter.
    const char* fn = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The time row uses now + 100 so that a slow run cannot turn it into the past. In the tab row
    // a good line comes first, and the result must still be null, not a table with that one entry.
    // The long name of 1101 characters exceeds the 1023 bytes a line may have.
    const Case kCases[] = {
        {"empty file", "", "errno = 0 after first fgets"},
        {"save time 0", fileOf({"0"}), "restore_timestamp=0 is too large or too small."},
        {"negative save time", fileOf({"-5"}), "restore_timestamp=-5 is too large or too small."},
        {"save time now", fileOf({std::to_string(now + 100)}), "is too large or too small."},
        {"no blank", fileOf({T, "u1"}), "No space is found in the line. The line format is wrong."},
        {"type 2", fileOf({T, "u1 2 5"}), "fs_type = 2 is incorrect. The line format is wrong."},
        {"type 10", fileOf({T, "u1 10 5"}), "fs_type = 10 is incorrect. The line format is wrong."},
        {"only name and type", fileOf({T, "u1 0"}), "Cant' go beyond the end of the line. The line format is wrong."},
        {"negative cpu", fileOf({T, "u1 0 -4"}), "fs_cpu = -4.000000 is incorrect. The line format is wrong."},
        {"negative c-nodes", fileOf({T, "u1 0 4 -1"}), "fs_zbu = -1.000000 is incorrect. The line format is wrong."},
        {"tab in the name", fileOf({T, "ok 0 1", "u\t1 0 4"}),
         "The entry name must be printable characters. The line format is wrong."},
        {"byte above 126", fileOf({T, std::string("u") + static_cast<char>(200) + " 0 4"}),
         "The entry name must be printable characters. The line format is wrong."},
        {"line longer than the buffer", fileOf({T, "u" + std::string(1100, 'x') + " 0 4"}),
         "A line longer than 1023 bytes is found. The line format is wrong."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(restore(c.bytes), nullptr);
        std::string wanted = std::string("FAIRSHARE_WARNING: ") + fn + ": " + c.message;
        EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
        // rfind with position 0 is a starts-with test. The message that begins with "is too" is a
        // fragment without its timestamp, which changes from run to run, so the full prefix cannot
        // be matched for it.
        if (c.message.rfind("is too", 0) != 0) {
            EXPECT_NE(cap.text().find(wanted), std::string::npos) << cap.text();
        }
    }
    string name("x");
    EXPECT_EQ(cm_->fairShareTable->restoreFromFile(nullptr, name), nullptr);
    EXPECT_EQ(cm_->fairShareTable->saveToFile(nullptr), -1);
}

TEST_F(SaveFile, AFailedWriteIsReportedWhateverErrnoSaid) {
    report("u1", 0, 1, 0);
    // Writes to /dev/full fail with "no space", but a small save first sits in the stdio buffer.
    // The error appears when the buffer is flushed, so saveToFile has to find it before returning
    // and cannot leave it to fclose.
    FILE* full = fopen("/dev/full", "w");
    if (!full) {
        GTEST_SKIP() << "no /dev/full";
    }
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_NE(cm_->fairShareTable->saveToFile(full), 0);
    EXPECT_NE(cap.text().find("FAIRSHARE_WARNING: int cmFairShareHashtable::saveToFile(FILE*): errno = "),
              std::string::npos);
    fclose(full);
    // A stale errno from before does not fail a good save.
    errno = EINVAL;
    FILE* ok = tmpfile();
    EXPECT_EQ(cm_->fairShareTable->saveToFile(ok), 0);
    fclose(ok);
}

TEST_F(SaveFile, SavesReplaceTheFileAndNeverFollowLinks) {
    report("u1", 0, 42, 0);
    std::string target = dir_ + "/victim";
    FILE* v = fopen(target.c_str(), "w");
    fputs("keep", v);
    fclose(v);
    std::string path = dir_ + "/snapshot";
    // The save path is a link to a file with known content, so following it on a save would
    // overwrite "keep".
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    // A restore does not read through a link.
    string name("r");
    EXPECT_EQ(cm_->fairShareTable->restoreFromPath(path.c_str(), name), nullptr);

    EXPECT_EQ(cm_->fairShareTable->saveToPath(path.c_str()), 0);
    struct stat st;
    // lstat looks at the path itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));   // the link itself was replaced
    FILE* check = fopen(target.c_str(), "r");
    char buf[8] = "";
    // The old target must be untouched, which shows that the save put a new file in place of the
    // link and did not write through it.
    ASSERT_NE(fgets(buf, sizeof buf, check), nullptr);
    fclose(check);
    EXPECT_STREQ(buf, "keep");

    FILE* saved = fopen(path.c_str(), "r");
    ASSERT_NE(saved, nullptr);
    std::string bytes = readAll(saved);
    fclose(saved);
    cmFairShareHashtable* t = restore(backdated(bytes));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count(), 1);
    delete t;
    // No temporary file is left behind.
    std::string ls = "ls " + dir_ + " | wc -l";
    FILE* p = popen(ls.c_str(), "r");
    int files = 0;
    ASSERT_EQ(fscanf(p, "%d", &files), 1);
    pclose(p);
    // The two files are victim and snapshot.
    EXPECT_EQ(files, 2);
}

}  // namespace
