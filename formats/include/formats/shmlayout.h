/* The shared area of a server instance and the registration pipe's messages: the one definition
 * that the library's connection code (ccr/com/ext/, ccr/nt/) and the reference server (server/)
 * both compile, so the two sides can never disagree on an offset. The server writes the area and
 * answers on the pipe; the client registers, reads the area and fills the connection block.
 * The names of the area, the pipe and the server's objects come from formats/objname.h.
 *
 *   header               offset 0, 256 bytes
 *   connection directory header.conn_dir; its word at 4 names the connection block
 *   connection block     one per server, shared by every client: lock, wake and reply
 *                        semaphores, client and server words, the request and its reply
 *   process slots        one per registered client process, at the offset the registration
 *                        reply gives: connection state, run identifiers and their in-use flags
 *   post/wait structures wait channels, post records, flag nodes and node groups
 *
 * Every reference between structures is a 32-bit offset from the start of the area, 0 meaning
 * none. Words are in the machine's byte order (little-endian). Nothing here may hold a pointer or
 * a type whose width depends on the platform. C11 as well as C++ and depending on the C library
 * only, so C programs can map an area too (formats/src/headers_c.c compiles it as C).
 *
 * Fields marked "server" are the reference server's own choice (the client reads none of them);
 * the others are read or written by the client as described beside them. */
#ifndef TESKCLI_SHMLAYOUT_H
#define TESKCLI_SHMLAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QAL_SHM_ASSERT(cond, what) static_assert(cond, what)
#else
#define QAL_SHM_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* An 8-byte field of the area, aligned to 8 in every build: the i386 ABI aligns 8-byte integers
 * to 4 only, which would let a 32-bit client accept offsets that a 64-bit one refuses. */
#ifdef __cplusplus
#define QAL_SHM_U64 alignas(8) uint64_t
#define QAL_SHM_ALIGNOF(t) alignof(t)
#else
#define QAL_SHM_U64 _Alignas(8) uint64_t
#define QAL_SHM_ALIGNOF(t) _Alignof(t)
#endif

/* Header magic, kind values, the letters of the client word and the server word. */
#define QAL_SHM_MAGIC "FSHM"
#define QAL_SHM_KIND_QAL 0u
#define QAL_SHM_LETTER_FILLING 'N' /* client: took the lock, the block is being filled */
#define QAL_SHM_LETTER_RUN 'R'     /* client: a connect or run request is ready */
#define QAL_SHM_LETTER_STOP 'C'    /* client: a stop request is ready */
#define QAL_SHM_LETTER_BREAK 'M'   /* client: a break request is ready */
#define QAL_SHM_LETTER_ENDED 'E'   /* server: answered; a break need not wait for a reply */
#define QAL_SHM_LETTER_TAKEN 'T'   /* server: the request is being served */
#define QAL_SHM_SERVER_SLEEPS 'S'  /* server word while the server waits on the wake semaphore */
#define QAL_SHM_TAG_USABLE 'U'     /* wait channel and post record tag */

/* Connection states of a process slot. */
#define QAL_SLOT_REGISTERED 0u
#define QAL_SLOT_ATTACHING 8u
#define QAL_SLOT_CONNECT_LOCKED 16u
#define QAL_SLOT_ATTACHED 24u
#define QAL_SLOT_RUN 12u
#define QAL_SLOT_RUN_LOCKED 20u
#define QAL_SLOT_STOP 13u
#define QAL_SLOT_STOP_LOCKED 21u

#define QAL_SHM_RUN_IDS 512
#define QAL_SHM_DATA_SIZE 128

/* Header, at offset 0 of the area. */
typedef struct QalShmHeader {
    char magic[4];           /* 0x00 "FSHM" */
    uint32_t version;        /* 0x04 server: layout version, 1 */
    uint32_t base_address;   /* 0x08 preferred base address; 0: anywhere */
    uint32_t area_size;      /* 0x0C server: bytes of the area */
    uint32_t ready;          /* 0x10 not 0 once the server accepts clients; set last */
    uint32_t slot_count;     /* 0x14 server: number of process slots */
    uint32_t slot_table;     /* 0x18 server: offset of slot 0 */
    uint32_t slot_size;      /* 0x1C server: distance between slots */
    uint32_t server_pid;     /* 0x20 server process id */
    uint32_t user_id;        /* 0x24 the server's user id */
    uint32_t identity3;      /* 0x28 third identity word: the server's group id */
    char system_name[8];     /* 0x2C padded with NULs, not necessarily terminated */
    uint32_t generation;     /* 0x34 server: changes with every start */
    uint32_t mode;           /* 0x38 bits 0-3 HS state, 8-9 option bits, 20-21 start options */
    uint32_t option_check;   /* 0x3C bit 0: the option-check switch */
    uint32_t status;         /* 0x40 server status (QAL_SHM_STATUS_*) */
    uint32_t kind;           /* 0x44 0 database server, else the YRN server's kind */
    uint32_t probe;          /* 0x48 offset of the probe area */
    uint32_t postwait;       /* 0x4C server: offset of the post/wait directory */
    uint32_t reserved50[2];  /* 0x50 */
    uint32_t conn_dir;       /* 0x58 offset of the connection directory */
    uint32_t reserved5c[41]; /* 0x5C to 0x100 */
} QalShmHeader;

#define QAL_SHM_STATUS_STARTING 1u
#define QAL_SHM_STATUS_RUNNING 2u
#define QAL_SHM_STATUS_STOPPING 3u

/* Connection directory. */
typedef struct QalShmConnDir {
    uint32_t count;       /* 0x00 server: number of connection blocks, 1 */
    uint32_t block;       /* 0x04 offset of the connection block */
    uint32_t reserved[6]; /* 0x08 to 0x20 */
} QalShmConnDir;

/* Semaphore descriptor: the name of a semaphore the server made and, for a lock, its holder. */
typedef struct QalShmSemDesc {
    char name[16];        /* 0x00 NUL-terminated, at most 15 characters; opened as "Global\name" */
    int32_t holder;       /* 0x10 the process holding the lock, -1 when free */
    uint8_t reserved[12]; /* 0x14 */
} QalShmSemDesc;

/* Connection block: one request at a time passes through it, under the lock. */
typedef struct QalShmConnBlock {
    uint32_t reserved00[2];   /* 0x00 */
    QalShmSemDesc lock;       /* 0x08 one count: held while a request is filled and served */
    QalShmSemDesc wake;       /* 0x28 posted by a client when the server sleeps */
    QalShmSemDesc reply;      /* 0x48 posted by the server once per request */
    uint32_t client_word;     /* 0x68 QAL_SHM_LETTER_* */
    uint32_t reserved6c;      /* 0x6C */
    uint32_t server_word;     /* 0x70 'S' while the server sleeps */
    int32_t word4;            /* 0x74 request word 4 */
    uint8_t reserved78[16];   /* 0x78 */
    char lock_companion[16];  /* 0x88 name of the lock's companion object */
    char reply_companion[16]; /* 0x98 name of the reply semaphore's companion object */
    uint32_t requester_pid;   /* 0xA8 process id of the requester (connect and run) */
    int32_t word1;            /* 0xAC request word 1 */
    int32_t word2;            /* 0xB0 request word 2 */
    int32_t word3;            /* 0xB4 request word 3 */
    int32_t result;           /* 0xB8 result code, written by the server */
    int32_t connect_zero;     /* 0xBC written as 0 by connect */
    uint8_t reservedc0[8];    /* 0xC0 */
    uint8_t request[QAL_SHM_DATA_SIZE];    /* 0xC8 request data */
    uint8_t reply_data[QAL_SHM_DATA_SIZE]; /* 0x148 reply data */
    uint8_t reserved1c8[8];                /* 0x1C8 */
    QAL_SHM_U64 run_ids[QAL_SHM_RUN_IDS];  /* 0x1D0 [0]: the identifier received or sent; [k]: the
                                          k-th further identifier of a break */
    uint8_t reserved11d0[7];               /* 0x11D0 */
    uint8_t break_flags[QAL_SHM_RUN_IDS];  /* 0x11D7 + k: 1 when run_ids[k] (k >= 1) is sent; [0]
                                             is not used */
    uint8_t reserved13d7;                  /* 0x13D7 */
} QalShmConnBlock;

/* Process slot of one registered client process. */
typedef struct QalShmSlot {
    uint32_t pid;                         /* 0x00 client process id */
    uint32_t reserved04[3];               /* 0x04 */
    uint32_t state;                       /* 0x10 connection state (QAL_SLOT_*) */
    int32_t word14;                       /* 0x14 -1 at registration */
    int32_t word18;                       /* 0x18 0 at registration */
    int32_t word1c;                       /* 0x1C 1 at registration */
    QAL_SHM_U64 view_address;             /* 0x20 where the client mapped the area */
    uint32_t conn_block;                  /* 0x28 offset of the connection block */
    uint32_t reserved2c;                  /* 0x2C */
    uint32_t flags;                       /* 0x30 ORed by every registration call */
    uint32_t reserved34;                  /* 0x34 */
    uint32_t caller38;                    /* 0x38 start of the caller's part of the slot */
    uint32_t self_offset;                 /* 0x3C the slot's own offset in the area */
    uint8_t caller40[0x48];               /* 0x40 rest of the caller's part */
    QAL_SHM_U64 run_ids[QAL_SHM_RUN_IDS]; /* 0x88 run identifier of each run id */
    uint32_t in_use[QAL_SHM_RUN_IDS];     /* 0x1088 not 0: the run identifier is in use */
} QalShmSlot;

/* Probe area (server): status words that a status probe hands to its caller. */
typedef struct QalShmProbe {
    char tag[4];            /* 0x00 "PROB" */
    uint32_t status;        /* 0x04 the header's status, repeated */
    uint32_t clients;       /* 0x08 registered client processes */
    uint32_t requests;      /* 0x0C requests served */
    QAL_SHM_U64 heartbeat;  /* 0x10 the server's monotonic clock in ms, renewed while it lives */
    QAL_SHM_U64 started;    /* 0x18 start time, seconds since 1970 */
    uint32_t reclaimed;     /* 0x20 slots of dead clients reclaimed */
    uint32_t counter_count; /* 0x24 entries of the counter table, at most QAL_SHM_COUNTERS_MAX */
    QAL_SHM_U64 lock_since; /* 0x28 heartbeat clock (ms) since when the lock's present holder has
                               held it, as the server saw it (every 50 ms); 0 while it is free */
    uint32_t counter_table; /* 0x30 offset of the counter table (QalShmCounter), 0 for none */
    uint32_t reserved[51];  /* 0x34 to 0x100 */
} QalShmProbe;

/* Counter table (server): the figures the server publishes by name, renewed with the heartbeat,
 * for monitoring tools that read the area without registering. */
#define QAL_SHM_COUNTERS_MAX 64
#define QAL_SHM_FIGURE_COUNTER 1u /* a count that only grows while the server runs */
#define QAL_SHM_FIGURE_GAUGE 2u   /* a value that goes up and down */

typedef struct QalShmCounter {
    char name[16];     /* 0x00 lower-case letters, digits and '_'; NUL-padded */
    uint32_t kind;     /* 0x10 QAL_SHM_FIGURE_* */
    uint32_t reserved; /* 0x14 */
    uint64_t value;    /* 0x18 */
} QalShmCounter;

/* Post/wait directory (server): where the post and wait structures lie. */
typedef struct QalShmPostWaitDir {
    uint32_t channel_count; /* 0x00 */
    uint32_t channels;      /* 0x04 offset of the wait channel array */
    uint32_t record_count;  /* 0x08 */
    uint32_t records;       /* 0x0C offset of the post record array */
    uint32_t group_count;   /* 0x10 */
    uint32_t groups;        /* 0x14 offset of the node group array */
    uint32_t node_count;    /* 0x18 */
    uint32_t nodes;         /* 0x1C offset of the flag node array */
} QalShmPostWaitDir;

/* Wait channel: a semaphore a client waits on and the server posts. */
typedef struct QalShmWaitChannel {
    char name[32];       /* 0x00 semaphore name, at most 24 characters and a NUL */
    uint8_t tag;         /* 0x20 'U' when the channel may be used */
    uint8_t reserved[7]; /* 0x21 */
} QalShmWaitChannel;

/* Post record: marked once by a client's post, which sets a flag in each node of a chain. */
typedef struct QalShmPostRecord {
    uint32_t first_node;    /* 0x00 offset of the first flag node (no node group) */
    int8_t first_flag;      /* 0x04 flag index in that node */
    uint8_t tag;            /* 0x05 'U' when the record may be used */
    uint8_t reserved06[2];  /* 0x06 */
    uint32_t conn_block;    /* 0x08 connection block whose server is woken */
    uint32_t reserved0c[3]; /* 0x0C */
    uint32_t group;         /* 0x18 offset of a node group; 0 for none */
    uint32_t waiter;        /* 0x1C low byte not 0: a waiter expects the post */
    uint32_t group_first;   /* 0x20 index of the first node in the group's node array */
    uint32_t group_flag;    /* 0x24 flag index in that node */
    uint32_t posted;        /* 0x28 low byte not 0 once posted */
    uint32_t reserved2c;    /* 0x2C */
} QalShmPostRecord;

#define QAL_SHM_NODE_FLAGS 14

/* Flag node: 64 bytes, also the element of a node group's node array. */
typedef struct QalShmFlagNode {
    uint32_t next;                      /* 0x00 offset of the next node; 0 ends the chain */
    int8_t next_flag;                   /* 0x04 flag index in the next node */
    uint8_t reserved05[3];              /* 0x05 */
    uint32_t flags[QAL_SHM_NODE_FLAGS]; /* 0x08 + 4 x i */
} QalShmFlagNode;

/* Node group. */
typedef struct QalShmNodeGroup {
    uint32_t reserved00; /* 0x00 */
    uint32_t active;     /* 0x04 0: the group flag is not set */
    uint32_t nodes;      /* 0x08 offset of the node array */
    uint32_t flag;       /* 0x0C group flag */
} QalShmNodeGroup;

/* Registration and unregistration message (40 bytes) and the server's reply (56 bytes). */
#define QAL_REG_MESSAGE_SIZE 40
#define QAL_REG_REPLY_SIZE 56
#define QAL_REG_REFUSED 0xFFFFFFFFu
#define QAL_REG_NO_SLOT 1u       /* no free process slot */
#define QAL_REG_BAD_MESSAGE 2u   /* not a well-formed message */
#define QAL_REG_PID_MISMATCH 3u  /* the message's pid is not the sender's */
#define QAL_REG_NOT_PERMITTED 4u /* the sender's user may not use this server */

typedef struct QalRegMessage {
    uint32_t version; /* 0x00 1 */
    char product[4];  /* 0x04 "QAL2" */
    char command[4];  /* 0x08 "REGP" or "UNRE" */
    uint8_t zero[12]; /* 0x0C */
    uint32_t word24;  /* 0x18 100 (REGP), 0 (UNRE) */
    uint32_t word28;  /* 0x1C 1 (REGP), 0 (UNRE) */
    uint32_t pid;     /* 0x20 the sender's process id */
    char trailer[4];  /* 0x24 "2LAQ" */
} QalRegMessage;

typedef struct QalRegReply {
    uint32_t version;       /* 0x00 server: 1 */
    char product[4];        /* 0x04 server: "QAL2" */
    char command[4];        /* 0x08 server: the command answered */
    uint8_t reserved0c[16]; /* 0x0C */
    uint32_t slot;          /* 0x1C offset of the process slot, QAL_REG_REFUSED when refused */
    uint32_t reason;        /* 0x20 reason of a refusal (QAL_REG_*) */
    uint8_t reserved24[20]; /* 0x24 to 0x38 */
} QalRegReply;

QAL_SHM_ASSERT(sizeof(QalShmHeader) == 0x100, "header size");
QAL_SHM_ASSERT(offsetof(QalShmHeader, magic) == 0x00, "magic");
QAL_SHM_ASSERT(offsetof(QalShmHeader, base_address) == 0x08, "preferred base");
QAL_SHM_ASSERT(offsetof(QalShmHeader, ready) == 0x10, "ready flag");
QAL_SHM_ASSERT(offsetof(QalShmHeader, server_pid) == 0x20, "server pid");
QAL_SHM_ASSERT(offsetof(QalShmHeader, user_id) == 0x24, "user id");
QAL_SHM_ASSERT(offsetof(QalShmHeader, identity3) == 0x28, "third identity word");
QAL_SHM_ASSERT(offsetof(QalShmHeader, system_name) == 0x2C, "system name");
QAL_SHM_ASSERT(offsetof(QalShmHeader, mode) == 0x38, "mode word");
QAL_SHM_ASSERT(offsetof(QalShmHeader, option_check) == 0x3C, "option-check switch");
QAL_SHM_ASSERT(offsetof(QalShmHeader, status) == 0x40, "status");
QAL_SHM_ASSERT(offsetof(QalShmHeader, kind) == 0x44, "kind");
QAL_SHM_ASSERT(offsetof(QalShmHeader, probe) == 0x48, "probe area");
QAL_SHM_ASSERT(offsetof(QalShmHeader, conn_dir) == 0x58, "connection directory");

QAL_SHM_ASSERT(offsetof(QalShmConnDir, block) == 0x04, "connection block offset");

QAL_SHM_ASSERT(sizeof(QalShmSemDesc) == 32, "semaphore descriptor size");
QAL_SHM_ASSERT(offsetof(QalShmSemDesc, holder) == 0x10, "holder");

QAL_SHM_ASSERT(offsetof(QalShmConnBlock, lock) == 0x08, "lock");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, lock) + offsetof(QalShmSemDesc, holder) == 0x18,
               "lock holder");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, wake) == 0x28, "wake semaphore");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, reply) == 0x48, "reply semaphore");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, client_word) == 0x68, "client word");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, server_word) == 0x70, "server word");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, word4) == 0x74, "request word 4");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, lock_companion) == 0x88, "lock companion");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, reply_companion) == 0x98, "reply companion");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, requester_pid) == 0xA8, "requester");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, word1) == 0xAC, "request word 1");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, word2) == 0xB0, "request word 2");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, word3) == 0xB4, "request word 3");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, result) == 0xB8, "result code");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, connect_zero) == 0xBC, "connect zero");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, request) == 0xC8, "request data");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, reply_data) == 0x148, "reply data");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, run_ids) == 0x1D0, "run identifiers");
QAL_SHM_ASSERT(offsetof(QalShmConnBlock, break_flags) + 1 == 0x11D8, "break flag of k = 1");
QAL_SHM_ASSERT(sizeof(QalShmConnBlock) == 0x13D8, "connection block size");
QAL_SHM_ASSERT(QAL_SHM_ALIGNOF(QalShmConnBlock) == 8, "connection block alignment");

QAL_SHM_ASSERT(offsetof(QalShmSlot, pid) == 0x00, "slot pid");
QAL_SHM_ASSERT(offsetof(QalShmSlot, state) == 0x10, "connection state");
QAL_SHM_ASSERT(offsetof(QalShmSlot, word14) == 0x14, "slot word 0x14");
QAL_SHM_ASSERT(offsetof(QalShmSlot, word18) == 0x18, "slot word 0x18");
QAL_SHM_ASSERT(offsetof(QalShmSlot, word1c) == 0x1C, "slot word 0x1C");
QAL_SHM_ASSERT(offsetof(QalShmSlot, view_address) == 0x20, "view address");
QAL_SHM_ASSERT(offsetof(QalShmSlot, conn_block) == 0x28, "slot connection block");
QAL_SHM_ASSERT(offsetof(QalShmSlot, flags) == 0x30, "flags word");
QAL_SHM_ASSERT(offsetof(QalShmSlot, caller38) == 0x38, "caller's part");
QAL_SHM_ASSERT(offsetof(QalShmSlot, self_offset) == 0x3C, "slot offset");
QAL_SHM_ASSERT(offsetof(QalShmSlot, run_ids) == 0x88, "slot run identifiers");
QAL_SHM_ASSERT(offsetof(QalShmSlot, in_use) == 0x1088, "in-use flags");
QAL_SHM_ASSERT(sizeof(QalShmSlot) == 0x1888, "slot size");
QAL_SHM_ASSERT(QAL_SHM_ALIGNOF(QalShmSlot) == 8, "slot alignment");

QAL_SHM_ASSERT(offsetof(QalShmProbe, heartbeat) == 0x10, "heartbeat");
QAL_SHM_ASSERT(offsetof(QalShmProbe, reclaimed) == 0x20, "slots reclaimed");
QAL_SHM_ASSERT(offsetof(QalShmProbe, lock_since) == 0x28, "lock held since");
QAL_SHM_ASSERT(offsetof(QalShmProbe, counter_table) == 0x30, "counter table");
QAL_SHM_ASSERT(sizeof(QalShmProbe) == 0x100, "probe area size");
QAL_SHM_ASSERT(sizeof(QalShmCounter) == 32, "counter entry size");
QAL_SHM_ASSERT(offsetof(QalShmCounter, value) == 0x18, "counter value");

QAL_SHM_ASSERT(sizeof(QalShmWaitChannel) == 0x28, "wait channel size");
QAL_SHM_ASSERT(offsetof(QalShmWaitChannel, tag) == 0x20, "wait channel tag");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, first_flag) == 0x04, "first flag");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, tag) == 0x05, "post record tag");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, conn_block) == 0x08, "post connection block");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, group) == 0x18, "node group");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, waiter) == 0x1C, "waiter mark");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, group_first) == 0x20, "group first node");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, group_flag) == 0x24, "group first flag");
QAL_SHM_ASSERT(offsetof(QalShmPostRecord, posted) == 0x28, "posted mark");
QAL_SHM_ASSERT(sizeof(QalShmFlagNode) == 64, "flag node size");
QAL_SHM_ASSERT(offsetof(QalShmFlagNode, next_flag) == 0x04, "next flag index");
QAL_SHM_ASSERT(offsetof(QalShmFlagNode, flags) == 0x08, "flags");
QAL_SHM_ASSERT(offsetof(QalShmNodeGroup, active) == 0x04, "group active");
QAL_SHM_ASSERT(offsetof(QalShmNodeGroup, nodes) == 0x08, "node array");
QAL_SHM_ASSERT(offsetof(QalShmNodeGroup, flag) == 0x0C, "group flag");

QAL_SHM_ASSERT(sizeof(QalRegMessage) == QAL_REG_MESSAGE_SIZE, "registration message size");
QAL_SHM_ASSERT(offsetof(QalRegMessage, product) == 4, "QAL2");
QAL_SHM_ASSERT(offsetof(QalRegMessage, command) == 8, "command");
QAL_SHM_ASSERT(offsetof(QalRegMessage, word24) == 24, "word 24");
QAL_SHM_ASSERT(offsetof(QalRegMessage, word28) == 28, "word 28");
QAL_SHM_ASSERT(offsetof(QalRegMessage, pid) == 32, "pid");
QAL_SHM_ASSERT(offsetof(QalRegMessage, trailer) == 36, "2LAQ");
QAL_SHM_ASSERT(sizeof(QalRegReply) == QAL_REG_REPLY_SIZE, "registration reply size");
QAL_SHM_ASSERT(offsetof(QalRegReply, slot) == 28, "reply slot offset");
QAL_SHM_ASSERT(offsetof(QalRegReply, reason) == 32, "reply reason");

#undef QAL_SHM_ASSERT

#endif /* TESKCLI_SHMLAYOUT_H */
