// The shared area's layout, checked from raw bytes written by hand at the offsets the protocol
// fixes: each field is read back through the structure that both sides compile.
#include <string.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "formats/shmlayout.h"

namespace {

// One field: where its bytes lie in the raw buffer, and how the structure reads it.
template <typename S>
struct Field {
    const char* name;
    size_t offset;
    size_t width;
    uint64_t (*read)(const S&);
};

// Writes a distinct pattern at the field's offset of a zeroed buffer, reads the buffer through S
// and expects the field to hold exactly that pattern (and a neighbour's bytes to stay outside).
template <typename S, size_t N>
void check_fields(const Field<S> (&fields)[N]) {
    for (const Field<S>& f : fields) {
        SCOPED_TRACE(f.name);
        std::vector<unsigned char> raw(sizeof(S), 0);
        ASSERT_LE(f.offset + f.width, raw.size());
        uint64_t want = 0;
        for (size_t i = 0; i < f.width; ++i) {
            raw[f.offset + i] = static_cast<unsigned char>(0xA1 + i);
            want |= static_cast<uint64_t>(0xA1 + i) << (8 * i);
        }
        S s;
        memcpy(&s, raw.data(), sizeof s);
        EXPECT_EQ(f.read(s), want);
    }
}

uint64_t word(const void* p, size_t width) {
    uint64_t v = 0;
    memcpy(&v, p, width);
    return v;
}

#define U32(S, expr) [](const S& s) { return word(&s.expr, 4); }
#define U64(S, expr) [](const S& s) { return word(&s.expr, 8); }
#define U8(S, expr) [](const S& s) { return word(&s.expr, 1); }
#define TEXT4(S, expr) [](const S& s) { return word(s.expr, 4); }
#define TEXT8(S, expr) [](const S& s) { return word(s.expr, 8); }

TEST(ShmLayout, HeaderFieldsAtTheirOffsets) {
    using H = QalShmHeader;
    const Field<H> fields[] = {
        {"magic", 0x00, 4, TEXT4(H, magic)},
        {"preferred base", 0x08, 4, U32(H, base_address)},
        {"ready flag", 0x10, 4, U32(H, ready)},
        {"server pid", 0x20, 4, U32(H, server_pid)},
        {"user id", 0x24, 4, U32(H, user_id)},
        {"third identity word", 0x28, 4, U32(H, identity3)},
        {"system name", 0x2C, 8, TEXT8(H, system_name)},
        {"mode word", 0x38, 4, U32(H, mode)},
        {"option-check switch", 0x3C, 4, U32(H, option_check)},
        {"status", 0x40, 4, U32(H, status)},
        {"kind", 0x44, 4, U32(H, kind)},
        {"probe area", 0x48, 4, U32(H, probe)},
        {"connection directory", 0x58, 4, U32(H, conn_dir)},
    };
    check_fields(fields);
    using D = QalShmConnDir;
    const Field<D> dir[] = {{"connection block", 0x04, 4, U32(D, block)}};
    check_fields(dir);
}

TEST(ShmLayout, ConnectionBlockFieldsAtTheirOffsets) {
    using B = QalShmConnBlock;
    const Field<B> fields[] = {
        {"lock name", 0x08, 8, TEXT8(B, lock.name)},
        {"lock holder", 0x18, 4, U32(B, lock.holder)},
        {"wake name", 0x28, 8, TEXT8(B, wake.name)},
        {"reply name", 0x48, 8, TEXT8(B, reply.name)},
        {"client word", 0x68, 4, U32(B, client_word)},
        {"server word", 0x70, 4, U32(B, server_word)},
        {"request word 4", 0x74, 4, U32(B, word4)},
        {"lock companion", 0x88, 8, TEXT8(B, lock_companion)},
        {"reply companion", 0x98, 8, TEXT8(B, reply_companion)},
        {"requester", 0xA8, 4, U32(B, requester_pid)},
        {"request word 1", 0xAC, 4, U32(B, word1)},
        {"request word 2", 0xB0, 4, U32(B, word2)},
        {"request word 3", 0xB4, 4, U32(B, word3)},
        {"result code", 0xB8, 4, U32(B, result)},
        {"connect zero", 0xBC, 4, U32(B, connect_zero)},
        {"request data", 0xC8, 8, TEXT8(B, request)},
        {"request data end", 0xC8 + 120, 8, TEXT8(B, request + 120)},
        {"reply data", 0x148, 8, TEXT8(B, reply_data)},
        {"reply data end", 0x148 + 120, 8, TEXT8(B, reply_data + 120)},
        {"run identifier 0", 0x1D0, 8, U64(B, run_ids[0])},
        {"run identifier 1", 0x1D8, 8, U64(B, run_ids[1])},
        {"run identifier 511", 0x1D0 + 8 * 511, 8, U64(B, run_ids[511])},
        {"break flag 1", 0x11D8, 1, U8(B, break_flags[1])},
        {"break flag 511", 0x11D7 + 511, 1, U8(B, break_flags[511])},
    };
    check_fields(fields);
}

TEST(ShmLayout, ProcessSlotFieldsAtTheirOffsets) {
    using S = QalShmSlot;
    const Field<S> fields[] = {
        {"pid", 0x00, 4, U32(S, pid)},
        {"connection state", 0x10, 4, U32(S, state)},
        {"word 0x14", 0x14, 4, U32(S, word14)},
        {"word 0x18", 0x18, 4, U32(S, word18)},
        {"word 0x1C", 0x1C, 4, U32(S, word1c)},
        {"view address", 0x20, 8, U64(S, view_address)},
        {"connection block", 0x28, 4, U32(S, conn_block)},
        {"flags word", 0x30, 4, U32(S, flags)},
        {"caller's part", 0x38, 4, U32(S, caller38)},
        {"own offset", 0x3C, 4, U32(S, self_offset)},
        {"run identifier 0", 0x88, 8, U64(S, run_ids[0])},
        {"run identifier 511", 0x88 + 8 * 511, 8, U64(S, run_ids[511])},
        {"in-use flag 0", 0x1088, 4, U32(S, in_use[0])},
        {"in-use flag 511", 0x1088 + 4 * 511, 4, U32(S, in_use[511])},
    };
    check_fields(fields);
}

TEST(ShmLayout, SemaphoreDescriptorAndPostWaitStructures) {
    using D = QalShmSemDesc;
    const Field<D> desc[] = {{"name", 0x00, 8, TEXT8(D, name)},
                             {"holder", 0x10, 4, U32(D, holder)}};
    check_fields(desc);
    using W = QalShmWaitChannel;
    const Field<W> channel[] = {{"name", 0x00, 8, TEXT8(W, name)}, {"tag", 0x20, 1, U8(W, tag)}};
    check_fields(channel);
    using P = QalShmPostRecord;
    const Field<P> record[] = {
        {"first node", 0x00, 4, U32(P, first_node)},
        {"first flag", 0x04, 1, U8(P, first_flag)},
        {"tag", 0x05, 1, U8(P, tag)},
        {"connection block", 0x08, 4, U32(P, conn_block)},
        {"node group", 0x18, 4, U32(P, group)},
        {"waiter mark", 0x1C, 4, U32(P, waiter)},
        {"group first node", 0x20, 4, U32(P, group_first)},
        {"group first flag", 0x24, 4, U32(P, group_flag)},
        {"posted mark", 0x28, 4, U32(P, posted)},
    };
    check_fields(record);
    using N = QalShmFlagNode;
    const Field<N> node[] = {{"next", 0x00, 4, U32(N, next)},
                             {"next flag", 0x04, 1, U8(N, next_flag)},
                             {"flag 0", 0x08, 4, U32(N, flags[0])},
                             {"flag 13", 0x08 + 4 * 13, 4, U32(N, flags[13])}};
    check_fields(node);
    using G = QalShmNodeGroup;
    const Field<G> group[] = {{"active", 0x04, 4, U32(G, active)},
                              {"node array", 0x08, 4, U32(G, nodes)},
                              {"group flag", 0x0C, 4, U32(G, flag)}};
    check_fields(group);
}

TEST(ShmLayout, RegistrationMessageAndReply) {
    // A registration message as the client sends it, byte by byte.
    unsigned char raw[QAL_REG_MESSAGE_SIZE] = {};
    raw[0] = 1;
    memcpy(raw + 4, "QAL2", 4);
    memcpy(raw + 8, "REGP", 4);
    raw[24] = 100;
    raw[28] = 1;
    raw[32] = 0x39;
    raw[33] = 0x30;  // pid 12345
    memcpy(raw + 36, "2LAQ", 4);
    QalRegMessage m;
    memcpy(&m, raw, sizeof m);
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(memcmp(m.product, "QAL2", 4), 0);
    EXPECT_EQ(memcmp(m.command, "REGP", 4), 0);
    EXPECT_EQ(m.word24, 100u);
    EXPECT_EQ(m.word28, 1u);
    EXPECT_EQ(m.pid, 12345u);
    EXPECT_EQ(memcmp(m.trailer, "2LAQ", 4), 0);

    using R = QalRegReply;
    const Field<R> reply[] = {{"slot offset", 28, 4, U32(R, slot)},
                              {"reason", 32, 4, U32(R, reason)}};
    check_fields(reply);
}

}  // namespace
