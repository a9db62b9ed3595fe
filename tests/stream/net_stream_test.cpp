// Record streams: boundaries and their traces, descriptors, splits, headers, encode buffers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "support/WireTest.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/EncodeBuffer.h"
#include "stream/NetStream.h"
#include "stream/Protocol.h"
#include "stream/QxStream.h"

namespace {

TEST(NetStream, RecordBoundaryTraces) {
    FileDesc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(FileDesc::socketpair(a, b));
    std::unique_ptr<FileDesc> fa(a), fb(b);
    QxStream out(a), in(b);
    ScopedLogCapture cap(D_RECORDS, 0);
    out.encode();
    int v = 5;
    ASSERT_TRUE(out.route(v));
    EXPECT_TRUE(out.endofrecord(TRUE));
    in.decode();
    ASSERT_TRUE(in.route(v));
    EXPECT_TRUE(in.skiprecord());
    std::string expected = "bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(a->fd()) +
                           ".\nbool_t NetStream::skiprecord(), fd = " + std::to_string(b->fd()) + ".\n";
    EXPECT_EQ(cap.text(), expected);
}

TEST(NetStream, TracesAreOffWithoutTheRecordFlag) {
    MemWriter w;
    ScopedLogCapture cap(D_ROUTE, 0);
    EXPECT_TRUE(w.s.endofrecord(TRUE));
    EXPECT_EQ(cap.text(), "");
}

TEST(NetRecordStream, WithoutADescriptorEveryTransferFails) {
    NetRecordStream s(nullptr);
    char buf[8] = {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9614);
    s.set_peer_address(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, 8), -1);
    EXPECT_EQ(s.write(buf, 8), -1);
    EXPECT_EQ(s.send(buf, 8), -1);
    EXPECT_EQ(s.sendto(buf, 8), -1);
    EXPECT_EQ(s.recvfrom(buf, 8), -1);
    EXPECT_EQ(s.peer_address_length(), socklen_t(sizeof addr));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(s.peer_address()).sin_port, htons(9614));
    EXPECT_EQ(NetRecordStream::FileRead(&s, buf, 8), -1);
    EXPECT_EQ(NetRecordStream::FileRecvFrom(&s, buf, 8), -1);
    NetStream plain;
    EXPECT_EQ(plain.get_fd(), -1);
    EXPECT_FALSE(plain.endofrecord(TRUE));
}

TEST(NetRecordStream, EndOfInputIsAFailedRead) {
    MemoryFileDesc empty;
    NetRecordStream s(&empty);
    char buf[8];
    EXPECT_EQ(empty.read(buf, 8), 0);
    EXPECT_EQ(NetRecordStream::FileRead(&s, buf, 8), -1);
    EXPECT_EQ(NetRecordStream::FileRecvFrom(&s, buf, 8), -1);
}

// Records keep their boundaries on every transport: a reader cannot run past
// the end of a record, and skiprecord enters the next one.
TEST(NetStream, RecordsKeepTheirBoundaries) {
    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        int a = 1, b = -2;
        string t = "first record";
        ASSERT_TRUE(ch->out().route(a));
        ASSERT_TRUE(ch->out().route(t));
        ch->end_record();
        ASSERT_TRUE(ch->out().route(b));
        ch->end_record();

        int x = 0, extra = 0;
        string got;
        ASSERT_TRUE(ch->in().route(x));
        ASSERT_TRUE(ch->in().route(got));
        EXPECT_EQ(x, 1);
        EXPECT_STREQ(got.c_str(), "first record");
        EXPECT_FALSE(ch->in().route(extra));
        EXPECT_TRUE(ch->in().skiprecord());
        ASSERT_TRUE(ch->in().route(x));
        EXPECT_EQ(x, -2);
    }
}

TEST(NetStream, TcpLoopbackCarriesRecords) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    FileDesc lfd(listener);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    FileDesc client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    FileDesc server(accept(listener, nullptr, nullptr));
    ASSERT_GE(server.fd(), 0);
    QxStream out(&client), in(&server);
    out.encode();
    in.decode();
    string text = "over tcp";
    ASSERT_TRUE(out.route(text));
    ASSERT_TRUE(out.endofrecord(TRUE));
    string back;
    ASSERT_TRUE(in.route(back));
    EXPECT_STREQ(back.c_str(), "over tcp");
}

TEST(NetStream, PipesCarryRecordsToo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FileDesc r(fds[0]), w(fds[1]);
    QxStream out(&w), in(&r);
    out.encode();
    in.decode();
    int64_t big = -0x123456789LL;
    ASSERT_TRUE(out.route(big));
    ASSERT_TRUE(out.endofrecord(TRUE));
    int64_t back = 0;
    ASSERT_TRUE(in.route(back));
    EXPECT_EQ(back, big);
}

// A record arriving in two reads, split at any byte, reads the same.
TEST(NetStream, SplitAtEveryOffsetReadsTheSame) {
    MemWriter w;
    int n = 42;
    string s = "split me";
    double d = 2.5;
    ASSERT_TRUE(w.s.route(n));
    ASSERT_TRUE(w.s.route(s));
    ASSERT_TRUE(w.s.route(d));
    ASSERT_TRUE(w.s.endofrecord(TRUE));
    const Bytes wire = w.fd.output();
    for (unsigned split = 1; split < wire.size(); ++split) {
        SCOPED_TRACE(split);
        MemoryFileDesc fd(wire);
        fd.set_split(split);
        QxStream in(&fd);
        in.decode();
        int n2 = 0;
        string s2;
        double d2 = 0;
        ASSERT_TRUE(in.route(n2));
        ASSERT_TRUE(in.route(s2));
        ASSERT_TRUE(in.route(d2));
        EXPECT_EQ(n2, 42);
        EXPECT_STREQ(s2.c_str(), "split me");
        EXPECT_EQ(d2, 2.5);
    }
    MemoryFileDesc fd(wire);
    fd.set_read_chunk(1);
    QxStream in(&fd);
    in.decode();
    int n3 = 0;
    ASSERT_TRUE(in.route(n3));
    EXPECT_EQ(n3, 42);
}

TEST(NetStream, StringLengthsAreBounded) {
    struct Case {
        const char* name;
        Bytes wire;
        int ok;
    };
    const Case kCases[] = {
        {"fits", Xdr().s("abc"), 1},
        {"longer than the record", Xdr().i(100000).i(0), 0},
        {"longer than any string", Xdr().i(int(NetStream::kMaxStringBytes) + 1), 0},
        {"negative as unsigned", Xdr().i(-4), 0},
        {"padding missing", Xdr().i(3).raw({'a', 'b', 'c'}), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.wire);
        string s = "old";
        EXPECT_EQ(r.s.route(s), c.ok);
        if (c.ok) {
            EXPECT_STREQ(s.c_str(), "abc");
        }
        MemReader b(c.wire);
        std::string bytes = "old";
        EXPECT_EQ(b.s.route_bytes(bytes), c.ok) << "a buffer's length is bounded as a text's";
    }
}

// A buffer travels in a text's form and keeps every byte; a text stops at its first NUL.
TEST(NetStream, ABufferKeepsEveryByte) {
    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        std::string sent("\0\0\0\x11job\0map", 11);
        ASSERT_TRUE(ch->out().route_bytes(sent));
        ASSERT_TRUE(ch->out().route_bytes(sent));
        ch->end_record();
        std::string got;
        string text = "old";
        ASSERT_TRUE(ch->in().route_bytes(got));
        ASSERT_TRUE(ch->in().route(text));
        EXPECT_EQ(got, sent);
        EXPECT_EQ(text.length(), 0);
    }
}

// On a socket, where the bytes still to come are unknown, the record budget
// bounds what one string may claim.
TEST(NetStream, RecordBudgetOnASocket) {
    struct Case {
        const char* name;
        int64_t budget;
        int ok;
    };
    const Case kCases[] = {
        {"within the budget", NetStream::kDefaultMaxRecordBytes, 1},
        {"beyond the budget", 1000, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_TRUE(FileDesc::socketpair(a, b));
        std::unique_ptr<FileDesc> fa(a), fb(b);
        QxStream out(a), in(b);
        in.set_max_record_bytes(c.budget);
        out.encode();
        string big(std::string(20000, 'x').c_str());
        ASSERT_TRUE(out.route(big));
        ASSERT_TRUE(out.endofrecord(TRUE));
        in.decode();
        string s;
        EXPECT_EQ(in.route(s), c.ok);
        EXPECT_EQ(s.length(), c.ok ? 20000 : 0);
    }
}

TEST(Protocol, HeaderBytes) {
    Protocol p(0, 212, 212, 150, 0, 0, 1);
    MemWriter w;
    ASSERT_TRUE(p.route(w.s));
    int number = 31;
    ASSERT_TRUE(w.s.route(number));
    EXPECT_EQ(hex(w.record()), hex(Xdr().i(0).i(212).i(212).i(150).i(0).i(0).i(1).i(31)));

    MemReader r(Xdr().i(0).i(212).i(200).i(90).i(0).i(0).i(1));
    Protocol back;
    ASSERT_TRUE(back.route(r.s));
    EXPECT_EQ(back.sender_version, 200);
    EXPECT_EQ(back.peer_version, 90);
    MemReader cut(Xdr().i(0).i(212));
    EXPECT_EQ(back.route(cut.s), 0);
}

}  // namespace

// What goes through an encode buffer arrives exactly as if it had been
// encoded into the stream itself, whatever its size against the buffer's
// fragments, and the stream's settings go with it.
TEST(EncodeBuffer, CopiesExactlyWhatDirectEncodingWrites) {
    for (size_t size : {size_t(0), size_t(5), size_t(70000), size_t(300001)}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'q');
        auto encode = [&](QxStream& s) {
            string t(text.c_str());
            int n = static_cast<int>(size);
            return s.route(n) && s.route(t) && s.route(n);
        };
        MemWriter direct;
        ASSERT_TRUE(encode(direct.s));
        const Bytes want = direct.record();

        MemWriter out;
        out.s.route_flag = 0x31000093;
        out.s.withhold_private = true;
        int lead = 7;
        ASSERT_TRUE(out.s.route(lead));
        EncodeBuffer staged(out.s);
        EXPECT_EQ(staged.stream().route_flag, 0x31000093);
        EXPECT_TRUE(staged.stream().withhold_private);
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(encode(staged.stream()));
            ASSERT_TRUE(staged.flush_into(out.s));
        }
        Bytes got = out.record();
        Bytes expected = Xdr().i(7);
        expected.insert(expected.end(), want.begin(), want.end());
        expected.insert(expected.end(), want.begin(), want.end());
        EXPECT_EQ(got, expected);

        // Gathered once, written as often as wanted: the same bytes.
        std::vector<uint8_t> gathered;
        EncodeBuffer gather(out.s);
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(encode(gather.stream()));
            ASSERT_TRUE(gather.append_to(gathered));
        }
        for (int copy = 0; copy < 2; ++copy) {
            MemWriter again;
            ASSERT_TRUE(again.s.route(lead));
            ASSERT_TRUE(EncodeBuffer::write_bytes(again.s, gathered));
            EXPECT_EQ(again.record(), expected);
        }
    }
}
