// Tests of the commands' printers: output that reaches the stream at once,
// streams left open, the null printer and the reference count.
#include "api/QxPrinter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/Log.h"

namespace {

std::string file_text(FILE* fp) {
    // Read through a second descriptor: what the stream still buffers is not seen.
    std::string out;
    char buf[256];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(fp), buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

TEST(StreamPrinterObj, EachTextReachesTheFileAtOnceAndTheFileStaysOpen) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    {
        StreamPrinterObj sink(fp, "tmp");
        sink.write("one\n", 4);
        EXPECT_EQ(file_text(fp), "one\n");
        sink.write("two", 3);
        EXPECT_EQ(file_text(fp), "one\ntwo");
        EXPECT_EQ(sink.get_fp(), fp);
    }
    // Gone printer, open stream.
    EXPECT_GT(fprintf(fp, "!"), 0);
    fflush(fp);
    EXPECT_EQ(file_text(fp), "one\ntwo!");
    fclose(fp);
}

TEST(QxPrinter, StdoutPrinterReleasedLeavesStdoutUsable) {
    QxPrinter* p = QxPrinter::toStdout();
    EXPECT_EQ(p->ref_count(), 1);
    EXPECT_EQ(p->output()->name(), "stdout");
    Printer* before = Printer::setDefPrinter(p);
    EXPECT_EQ(p->rel_ref(), 0);
    // A deleted default printer is no longer the default.
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    Printer::setDefPrinter(before);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_GT(printf("%s", ""), -1);
    EXPECT_EQ(fflush(stdout), 0);
}

TEST(QxPrinter, CountsReferences) {
    QxPrinter* p = QxPrinter::toStderr();
    EXPECT_EQ(p->output()->name(), "stderr");
    EXPECT_EQ(p->get_ref(), 2);
    EXPECT_EQ(p->rel_ref(), 1);
    EXPECT_EQ(p->ref_count(), 1);
    EXPECT_EQ(p->rel_ref(), 0);
}

TEST(QxPrinter, NullPrinterSwallowsEverything) {
    testing::internal::CaptureStdout();
    QxPrinter* null = QxPrinter::toNull();
    Printer* before = Printer::setDefPrinter(null);
    dprintfx(D_ALWAYS, 0, "not seen\n");
    dprintfx(0x83, 0, 1, 9, "%1$s: not seen either\n", "qxt");
    Printer::setDefPrinter(before);
    null->rel_ref();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
